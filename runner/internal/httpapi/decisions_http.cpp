#include "runner/internal/httpapi/decisions_http.h"

#include "runner/internal/decisions/decisions.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {
namespace json = base::json;

void DecisionsHttp::handleDecisionsList(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto entries = decisions::List(ws->dir);
  if (!entries) return writeErr(w, 500, "decisions_read", entries.error().message());
  json::Value list = json::Value::array();
  for (const auto& e : *entries) list.push_back(decisions::toJSON(e));
  json::Value out = json::Value::object();
  out["decisions"] = std::move(list);
  writeJSON(w, 200, out);
}

void DecisionsHttp::handleDecisionPromote(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (journalPath_.empty()) {
    return writeErr(w, 503, "journal_disabled", "this runner has no journal to promote from");
  }
  auto path = decisions::FromJournal(ws->dir, journalPath_, r.pathValue("did"), "");
  if (!path) return writeErr(w, 400, "promote_failed", path.error().message());
  json::Value out = json::Value::object();
  out["path"] = *path;
  writeJSON(w, 200, out);
}

std::vector<Route> DecisionsHttp::routes() {
  Rows<DecisionsHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/decisions", {on.get(&DecisionsHttp::handleDecisionsList)}},
      {"/workspaces/{id}/decisions/{did}/promote", {on.post(&DecisionsHttp::handleDecisionPromote)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
