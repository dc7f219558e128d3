#include "runner/internal/httpapi/flows_http.h"

#include <fcntl.h>

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/json.h"
#include "core/lane/contract.h"
#include "core/plan/plan.h"
#include "core/schema/laws.h"
#include "runner/internal/flowfile/laws.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/paths/paths.h"

namespace runner::httpapi {

namespace {

using base::json::Value;

constexpr std::string_view kFlowsRel = ".vemora/flows";

// A cloned repository may carry a ".vemora" that is a link: the flows are read and written only
// where the path, links resolved, stays inside the project folder.
bool inside(W& w, const FlowHome& home, std::string_view rel, const std::string& what) {
  if (paths::checkedPath(home.project, rel)) return true;
  writeErr(w, 400, "bad_request", what + " leads outside the project folder");
  return false;
}

bool flowsInside(W& w, const FlowHome& home) {
  return inside(w, home, kFlowsRel, std::string(kFlowsRel));
}

// The contract and the run file of `name`, either of which may be a link.
bool flowFilesInside(W& w, const FlowHome& home, const std::string& name) {
  std::string what = "flow " + base::quote(name);
  std::string rel = std::string(kFlowsRel) + "/" + name;
  return inside(w, home, rel + ".flow.yaml", what) && inside(w, home, rel + ".run.yaml", what);
}

std::string joined(const std::vector<std::string>& issues) {
  std::string out;
  for (size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) out += "; ";
    out += issues[i];
  }
  return out;
}

}  // namespace

void writeUnlawful(W& w, const std::vector<std::string>& issues) {
  Value body = Value::object();
  body["error"] = "unlawful_flow";
  body["message"] = joined(issues);
  body["issues"] = issues;
  writeJSON(w, 400, body);
}

base::Status decodeJSONStrict(R& r, flowfile::Pair& target) {
  auto v = decodeJSON(r, kMaxGraphBody);
  if (!v) return base::fail(v.error());
  auto pair = flowfile::pairFromJSON(*v);
  if (!pair) return base::fail(pair.error());
  target = std::move(*pair);
  return {};
}

base::Status decodeJSONStrict(R& r, core::model::BlockGraph& target) {
  auto body = readWholeBody(r, kMaxGraphBody);
  if (!body) return base::fail(body.error());
  // A plain graph is read straight into its records: a tree of a large one costs more than
  // checking and planning it. Any other body is read as a tree, which tells what is wrong with it.
  size_t end = 0;
  if (auto graph = core::model::readPlainBlockGraph(*body, end)) {
    target = std::move(*graph);
    return {};
  }
  base::http::Request again("POST", "/", {}, std::move(*body));
  auto v = decodeJSON(again, kMaxGraphBody);
  if (!v) return base::fail(v.error());
  auto graph = core::model::blockGraphFromJSON(*v, core::model::Members::kStrict);
  if (!graph) return base::fail(graph.error());
  target = std::move(*graph);
  return {};
}

std::optional<flowfile::Pair> loadFlow(W& w, const FlowHome& home, const std::string& name) {
  if (!flowFilesInside(w, home, name)) return std::nullopt;
  auto pair = flowfile::Load(home.flows, name);
  if (pair) return std::move(*pair);
  if (pair.error().is(base::kNotExist)) {
    writeErr(w, 404, "not_found", "there is no flow " + base::quote(name) + " here");
  } else {
    writeErr(w, 400, "unreadable_flow", pair.error().message());
  }
  return std::nullopt;
}

void FlowsHttp::handleFlowList(W& w, R& r) {
  auto home = flowHome(w, *m_, r.queryValue("ws"));
  if (!home || !flowsInside(w, *home)) return;
  auto names = flowfile::List(home->flows);
  if (!names) return writeErr(w, 500, "flows_unreadable", names.error().message());
  Value out = Value::object();
  out["flows"] = *names;
  writeJSON(w, 200, out);
}

void FlowsHttp::handleFlowRead(W& w, R& r) {
  std::string name = r.queryValue("name");
  if (!flowName(w, name)) return;
  auto home = flowHome(w, *m_, r.queryValue("ws"));
  if (!home) return;
  auto pair = loadFlow(w, *home, name);
  if (!pair) return;
  writeJSON(w, 200, flowfile::toJSON(*pair));
}

void FlowsHttp::handleFlowWrite(W& w, R& r) {
  flowfile::Pair pair;
  if (auto st = decodeJSONStrict(r, pair); !st) {
    if (refuseOversized(w, st)) return;
    return writeErr(w, 400, "bad_json",
                    "body must be a flow pair in JSON: " + st.error().message());
  }
  if (!flowName(w, pair.Name)) return;
  auto home = flowHome(w, *m_, r.queryValue("ws"));
  if (!home) return;
  if (auto issues = flowfile::Check(pair); !issues.empty()) return writeUnlawful(w, issues);
  if (!flowsInside(w, *home) || !flowFilesInside(w, *home, pair.Name)) return;

  // Made beneath the project folder, so a link planted in between cannot lead the folder out.
  auto root = base::fs::openRoot(home->project);
  if (!root) return writeErr(w, 500, "flows_unwritable", root.error().message());
  if (auto st = base::fs::makeDirsBeneath(root->get(), kFlowsRel, 0755); !st) {
    return writeErr(w, 500, "flows_unwritable", st.error().message());
  }
  // Saved beneath the folder as opened here: its temporary files and renames cannot be led out
  // by a link swapped in after the checks.
  auto flows = base::fs::openBeneath(root->get(), kFlowsRel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!flows) return writeErr(w, 500, "flows_unwritable", flows.error().message());
  if (auto st = flowfile::SaveIn(flows->get(), pair); !st) {
    return writeErr(w, 500, "flows_unwritable", st.error().message());
  }
  Value out = Value::object();
  out["ok"] = true;
  writeJSON(w, 200, out);
}

// Graphs of at least this many blocks are freed off the answer's way.
constexpr size_t kFreedAside = 2000;

void FlowsHttp::handleFlowValidate(W& w, R& r) {
  core::model::BlockGraph graph;
  if (auto st = decodeJSONStrict(r, graph); !st) {
    if (refuseOversized(w, st)) return;
    return writeErr(w, 400, "bad_request", "invalid graph JSON: " + st.error().message());
  }
  std::vector<std::string> issues;
  for (const auto& i : core::schema::ValidateGraph(graph)) issues.push_back(i.String());
  // Planned whatever the laws said, without a policy and without placement.
  core::plan::Built built =
      core::plan::BuildGraphWith(graph, nullptr, std::nullopt, core::lane::Preference{});
  // A graph that could not be ordered answers an empty step list.
  if (!built.plan.Steps) built.plan.Steps.emplace();

  // Written straight, in pieces through one buffer: a large graph's answer runs to megabytes, and
  // a tree of it would cost more than checking and planning, one string of it a fresh stretch of
  // memory for every request.
  constexpr size_t kPiece = 64 * 1024;
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  // A client that is gone stops the writing: the status is out, so no one is left to tell.
  auto flush = [&](std::string& piece) {
    bool sent = w.write(piece).has_value();
    piece.clear();
    return sent;
  };
  std::string out;
  out.reserve(2 * kPiece);
  out = issues.empty() && !built.error ? "{\"ok\":true,\"issues\":[" : "{\"ok\":false,\"issues\":[";
  for (size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) out.push_back(',');
    base::json::appendString(out, issues[i]);
    if (out.size() >= kPiece && !flush(out)) return;
  }
  out += "],\"plan\":";
  if (!core::plan::appendJSON(out, built.plan, kPiece, flush)) return;
  if (built.error && !built.error->message().empty()) {
    out += ",\"error\":";
    base::json::appendString(out, built.error->message());
  }
  out += "}\n";
  (void)flush(out);
  // The answer's end goes out once the handler returns, and a large graph and its plan take
  // milliseconds to free: they are freed on a thread of their own instead.
  if (core::model::orEmpty(graph.Blocks).size() >= kFreedAside) {
    try {
      std::thread([g = std::move(graph), b = std::move(built)] {}).detach();
    } catch (const std::system_error&) {
      // No thread to be had: freed here, as a smaller graph is.
    }
  }
}

std::vector<Route> FlowsHttp::routes() {
  Rows<FlowsHttp> on(this);
  // clang-format off
  return {
      {"/flows/validate", {on.post(&FlowsHttp::handleFlowValidate)}},
      {"/flows", {on.get(&FlowsHttp::handleFlowList)}},
      {"/flows/file", {on.get(&FlowsHttp::handleFlowRead), on.put(&FlowsHttp::handleFlowWrite)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
