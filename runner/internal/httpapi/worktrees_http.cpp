#include "runner/internal/httpapi/worktrees_http.h"

#include "runner/internal/gitops/worktree.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/workspace/worktrees.h"

namespace runner::httpapi {

using runner::gitops::kDirtyWorktree;
using runner::workspace::kFolderExists;

void WorktreesHttp::handleWorktreeList(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto list = m_->Worktrees(r.context(), ws->dir);
  if (!list) return writeErr(w, 500, "worktrees_failed", list.error().message());
  base::json::Value arr = base::json::Value::array();
  for (const auto& e : *list) arr.push_back(e.toJSON());
  base::json::Value out = base::json::Value::object();
  out["worktrees"] = std::move(arr);
  writeJSON(w, 200, out);
}

void WorktreesHttp::handleWorktreeAdd(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto body = decodeJSON(r, {"branch", "path", "ref", "warm"});
  if (refuseOversized(w, body)) return;
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  base::json::Reader in(*body);
  std::string branch = in.str("branch"), path = in.str("path"), ref = in.str("ref");
  bool warm = in.boolean("warm");
  if (in.error() != nullptr) return writeErr(w, 400, "bad_request", "invalid JSON body");
  auto [made, st] =
      m_->AddWorktree(r.context(), ws->dir, branch, path, ref, warm,
                      [this](auto task) { return tasks_.start(std::move(task)).has_value(); });
  if (!st) {
    const auto& e = st.error();
    if (base::isInputErr(e)) return writeErr(w, 400, "bad_request", e.message());
    if (e.is(kFolderExists)) return writeErr(w, 409, "folder_exists", e.message());
    return writeErr(w, 500, "worktree_add_failed", e.message());
  }
  writeJSON(w, 200, made.toJSON());
}

void WorktreesHttp::handleWorktreeRemove(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto [entry, st] =
      m_->RemoveWorktree(r.context(), ws->dir, r.queryValue("path"), r.queryValue("force") == "1");
  if (!st) {
    const auto& e = st.error();
    if (base::isInputErr(e)) return writeErr(w, 400, "bad_request", e.message());
    if (base::isNotFoundErr(e)) return writeErr(w, 404, "not_found", e.message());
    if (e.is(kDirtyWorktree)) {
      base::json::Value v = base::json::Value::object();
      v["error"] = "dirty_worktree";
      v["message"] = e.message();
      v["changes"] = entry.changes;
      v["path"] = entry.path;
      return writeJSON(w, 409, v);
    }
    return writeErr(w, 500, "worktree_remove_failed", e.message());
  }
  base::json::Value out = base::json::Value::object();
  out["removed"] = entry.path;
  out["branch"] = entry.branch;
  writeJSON(w, 200, out);
}

std::vector<Route> WorktreesHttp::routes() {
  using Self = WorktreesHttp;
  Rows<Self> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/worktrees", {on.get(&Self::handleWorktreeList), on.post(&Self::handleWorktreeAdd), on.del(&Self::handleWorktreeRemove)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
