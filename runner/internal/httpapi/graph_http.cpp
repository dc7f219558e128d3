#include "runner/internal/httpapi/graph_http.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/http/http.h"
#include "core/lane/router.h"
#include "core/model/model.h"
#include "core/plan/plan.h"
#include "core/run/run.h"
#include "core/schema/laws.h"
#include "core/schema/schema.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/lanes_http.h"
#include "runner/internal/lanes/command.h"

namespace runner::httpapi {

namespace {

using base::json::Value;

// The body, at most kMaxGraphBody bytes; a longer one answers 413 with the route's code.
std::optional<std::string> readGraphBody(W& w, R& r, std::string_view tooLarge,
                                         std::string_view message) {
  auto body = r.readBody(kMaxGraphBody);
  if (body) return std::move(*body);
  if (body.error().is(base::http::kBodyTooLarge)) {
    writeErr(w, 413, tooLarge, message);
  } else {
    writeErr(w, 400, "unreadable_body", body.error().message());
  }
  return std::nullopt;
}

struct InvokeRequest {
  core::model::BlockDef block;
  core::port::Values inputs;
  std::map<std::string, std::string> secrets;
};

std::optional<InvokeRequest> decodeInvoke(std::string_view text) {
  auto raw = base::json::parse(text);
  if (!raw || !raw->is_object()) return std::nullopt;
  auto body = base::json::matchFields(*raw, {"block", "inputs", "secrets"});
  if (!body) return std::nullopt;
  auto block = body->find("block");
  if (block == body->end() || block->is_null()) return std::nullopt;
  InvokeRequest req;
  auto def = core::model::blockDefFromJSON(*block);
  if (!def) return std::nullopt;
  req.block = std::move(*def);
  if (auto in = body->find("inputs"); in != body->end() && !in->is_null()) {
    if (!in->is_object()) return std::nullopt;
    for (const auto& [k, v] : in->items()) req.inputs.insert_or_assign(k, v);
  }
  if (auto s = body->find("secrets"); s != body->end() && !s->is_null()) {
    if (!s->is_object()) return std::nullopt;
    for (const auto& [k, v] : s->items()) {
      if (!v.is_string()) return std::nullopt;
      req.secrets.insert_or_assign(k, v.get<std::string>());
    }
  }
  return req;
}

}  // namespace

void GraphHttp::handleGraphExecute(W& w, R& r) {
  auto body = readGraphBody(w, r, "graph_too_large", "the graph exceeds 8 MiB");
  if (!body) return;
  auto flow = core::schema::Parse(*body);
  if (!flow) return writeErr(w, 400, "not_a_flow", flow.error().message());
  if (auto issues = core::schema::Validate(*flow); !issues.empty()) {
    std::string text;
    for (const auto& i : issues) {
      if (!text.empty()) text += "; ";
      text += i.String();
    }
    return writeErr(w, 400, "invalid_flow", text);
  }
  core::plan::Built built = core::plan::Build(flow->Name, core::model::orEmpty(flow->Blocks));
  if (built.error) return writeErr(w, 422, "unplannable", built.error->message());
  core::run::Ran ran = core::run::Execute(*flow, built.plan);
  if (ran.error) return writeErr(w, 422, "unrunnable", ran.error->message());
  Value out = Value::object();
  out["plan"] = core::plan::toJSON(built.plan);
  out["result"] = core::run::toJSON(ran.result);
  writeJSON(w, 200, out);
}

void GraphHttp::handleGraphInvoke(W& w, R& r) {
  auto body = readGraphBody(w, r, "block_too_large", "the request exceeds 8 MiB");
  if (!body) return;
  auto req = decodeInvoke(*body);
  if (!req) return writeErr(w, 400, "bad_request", "body must be {block, inputs?, secrets?}");
  if (req->block.Name.empty()) return writeErr(w, 400, "bad_request", "block.name is required");

  // The secrets live in this lane only, which ends with the request.
  auto router =
      core::lane::New({std::make_shared<lanes::Shell>(lanes::NewShell(std::move(req->secrets)))});
  if (!router) return writeErr(w, 500, "lane_unavailable", router.error().message());

  auto endBusy = jobs_.begin();
  struct EndBusy {
    std::function<void()>& end;
    ~EndBusy() { end(); }
  } busyGuard{endBusy};

  auto outputs = (*router)->Run(r.context(), req->block, req->inputs);
  if (!outputs) {
    if (outputs.error().is(core::lane::ErrLaneNotFound)) {
      const std::string& lang = req->block.Language;
      std::string named =
          lang.empty() ? "\"\" (a declarative block, no coded body)" : base::quote(lang);
      return writeErr(w, 422, "no_lane",
                      "no lane runs language " + named + " — this runner only has the shell lane");
    }
    return writeErr(w, 422, "effect_failed", outputs.error().message());
  }
  Value out = Value::object();
  out["block"] = req->block.Name;
  out["outputs"] = base::json::sortedObject(*outputs);
  writeJSON(w, 200, out);
}

std::vector<Route> GraphHttp::routes() {
  Rows<GraphHttp> on(this);
  // clang-format off
  return {
      {"/graph/execute", {on.post(&GraphHttp::handleGraphExecute)}},
      {"/graph/invoke", {on.post(&GraphHttp::handleGraphInvoke)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
