#include "runner/internal/httpapi/groups_http.h"

#include "base/fs.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/workspace/groups.h"

namespace runner::httpapi {

using runner::paths::kIDRuleText;
using runner::paths::validID;

void GroupsHttp::handleGroupsGet(W& w, R&) {
  base::json::Value assignments = base::json::Value::object();
  for (const auto& [k, v] : groups_->All()) assignments[k] = v;
  base::json::Value body = base::json::Value::object();
  body["assignments"] = std::move(assignments);
  writeJSON(w, 200, body);
}

void GroupsHttp::handleGroupsSet(W& w, R& r) {
  auto body = decodeJSON(r, {"id", "group"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"id", "group"})) return;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> id, group;
  if (body) {
    id = text("id");
    group = text("group");
  }
  if (!body || !id || !group || id->empty()) {
    return writeErr(w, 400, "bad_request", "id is required");
  }
  if (!validID(*id)) return writeErr(w, 400, "bad_request", kIDRuleText);
  auto info = base::fs::stat(base::fs::join(m_->Root, *id));
  if (!info || !info->isDir()) return writeErr(w, 404, "not_found", "no workspace named " + *id);
  if (auto st = groups_->Assign(*id, *group); !st) {
    return writeErr(w, 500, "groups_failed", st.error().message());
  }
  base::json::Value out = base::json::Value::object();
  out["id"] = *id;
  out["group"] = groups_->Of(*id);
  writeJSON(w, 200, out);
}

std::vector<Route> GroupsHttp::routes() {
  Rows<GroupsHttp> on(this);
  // clang-format off
  return {
      {"/groups", {on.get(&GroupsHttp::handleGroupsGet), on.post(&GroupsHttp::handleGroupsSet)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
