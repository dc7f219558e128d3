#include "runner/internal/httpapi/lanes_http.h"

#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/unicode.h"
#include "core/lane/contract.h"
#include "core/model/model.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {

namespace {

using base::json::Value;

void lanesUnconfigured(W& w, const std::string& why) {
  if (!why.empty()) return writeErr(w, 503, "lanes_unconfigured", why);
  writeErr(w, 503, "lanes_unconfigured",
           "no lanes configured on this runner — set LANES_FILE or the LOCAL_LLM_*/CLOUD_LLM_* "
           "variables");
}

void approvalsUnconfigured(W& w) {
  writeErr(w, 503, "approvals_unconfigured",
           "no human lanes configured on this runner — add a lane with driver \"human\"");
}

constexpr std::string_view kAnswerFields[] = {"lane", "id", "approved", "changes"};

// The first member whose name matches no field of the answer, letter case aside.
std::optional<std::string> unknownMember(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  for (const auto& [key, _] : v.items()) {
    bool known = false;
    for (auto f : kAnswerFields) known = known || base::equalFoldUnicode(key, f);
    if (!known) return key;
  }
  return std::nullopt;
}

}  // namespace

void LanesHttp::handleLanes(W& w, R&) {
  if (!lanes_) return lanesUnconfigured(w, whyNoLanes_);
  core::lane::Preference pref = lanes_->Preference();
  Value offers = Value::array();
  for (const auto& o : lanes_->Offers()) offers.push_back(core::lane::toJSON(o));
  Value out = Value::object();
  out["name"] = lanes_->Name();
  out["prefer"] = pref.Prefer;
  out["denyEgress"] = pref.DenyEgress;
  out["lanes"] = std::move(offers);
  writeJSON(w, 200, out);
}

void LanesHttp::handlePrivacyMap(W& w, R& r) {
  if (!lanes_) return lanesUnconfigured(w, whyNoLanes_);
  auto body = decodeJSON(r, kMaxGraphBody);
  if (refuseOversized(w, body)) return;
  if (!body && !body.error().is(base::json::kInvalid)) {
    return writeErr(w, 400, "unreadable_body", body.error().message());
  }
  base::Result<core::model::BlockGraph> graph =
      body ? core::model::blockGraphFromJSON(*body) : base::fail(body.error());
  if (!graph) {
    return writeErr(w, 400, "not_a_graph", "body is not a block graph: " + graph.error().message());
  }
  Value out = Value::array();
  for (const auto& e : lanes_->Map(*graph)) out.push_back(core::lane::toJSON(e));
  writeJSON(w, 200, out);
}

void LanesHttp::handleApprovals(W& w, R&) {
  if (approvals_.empty()) return approvalsUnconfigured(w);
  Value out = Value::array();
  // The map keeps its lane ids in byte order.
  for (const auto& [lane, queue] : approvals_) {
    for (const auto& req : queue->Pending()) out.push_back(lanes::toJSON(req));
  }
  writeJSON(w, 200, out);
}

void LanesHttp::handleApprovalAnswer(W& w, R& r) {
  if (approvals_.empty()) return approvalsUnconfigured(w);
  auto notAnAnswer = [&](std::string_view why) {
    writeErr(w, 400, "not_an_answer", "body is not an approval answer: " + std::string(why));
  };
  auto raw = decodeJSON(r);
  if (refuseOversized(w, raw)) return;
  if (!raw) return notAnAnswer(raw.error().message());
  if (auto extra = unknownMember(*raw)) {
    return notAnAnswer("json: unknown field " + base::quote(*extra));
  }
  auto body = base::json::matchFields(*raw, {"lane", "id", "approved", "changes"});
  if (!body) return notAnAnswer(body.error().message());
  base::json::Reader in(*body);
  std::string lane = in.str("lane");
  std::string id = in.str("id");
  std::optional<bool> approved = in.opt<bool>("approved");
  std::string changes = in.str("changes");
  if (const base::Error* e = in.error()) return notAnAnswer(e->message());
  if (!approved) {
    return writeErr(w, 400, "no_verdict",
                    "an answer must state approved: true or false — an absent verdict is not a "
                    "rejection");
  }
  auto it = approvals_.find(lane);
  if (it == approvals_.end()) {
    return writeErr(w, 404, "unknown_lane", "no human lane named " + lane);
  }
  if (auto done = it->second->Answer(id, *approved, changes); !done) {
    return writeErr(w, 404, "unknown_approval", done.error().message());
  }
  Value out = Value::object();
  out["answered"] = id;
  writeJSON(w, 200, out);
}

std::vector<Route> LanesHttp::routes() {
  Rows<LanesHttp> on(this);
  // clang-format off
  return {
      {"/lanes", {on.get(&LanesHttp::handleLanes)}},
      {"/lanes/privacy", {on.post(&LanesHttp::handlePrivacyMap)}},
      {"/approvals", {on.get(&LanesHttp::handleApprovals)}},
      {"/approvals/answer", {on.post(&LanesHttp::handleApprovalAnswer)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
