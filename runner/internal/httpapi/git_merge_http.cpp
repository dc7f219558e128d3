#include "runner/internal/httpapi/git_merge_http.h"

#include <string>
#include <utility>
#include <vector>

#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/git_merge.h"
#include "runner/internal/gitops/git_rebase.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/paths/paths.h"

namespace runner::httpapi {

using runner::gitops::conflictSides;
using runner::gitops::conflictsOf;
using runner::gitops::finishSync;
using runner::gitops::mergeActionArgs;
using runner::gitops::mergeStateOf;
using runner::gitops::rebaseInteractive;
using runner::gitops::RebaseOutcome;
using runner::gitops::RebaseStep;
using runner::gitops::resolveWith;
using runner::gitops::syncResult;
using runner::paths::checkedPath;
using runner::paths::validRef;

namespace {

void invalidBody(W& w) { writeErr(w, 400, "bad_request", "invalid JSON body"); }

// The plan's steps, or nothing when the body does not describe them.
std::optional<std::vector<RebaseStep>> stepsOf(const base::json::Value& body) {
  std::vector<RebaseStep> steps;
  auto it = body.find("plan");
  if (it == body.end() || it->is_null()) return steps;
  if (!it->is_array()) return std::nullopt;
  for (const auto& item : *it) {
    auto fields = base::json::matchFields(item, {"hash", "action", "message"});
    if (!fields) return std::nullopt;
    base::json::Reader in(*fields);
    RebaseStep s{in.str("hash"), in.str("action"), in.str("message")};
    if (!in.ok()) return std::nullopt;
    steps.push_back(std::move(s));
  }
  return steps;
}

}  // namespace

void GitMergeHttp::handleGitMerge(W& w, R& r) {
  auto body = decodeJSON(r, {"ref", "mode", "action"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"ref", "mode", "action"})) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!body) return invalidBody(w);
  base::json::Reader in(*body);
  std::string ref = in.str("ref"), mode = in.str("mode"), action = in.str("action");
  if (!in.ok()) return invalidBody(w);
  if (!action.empty()) {
    std::string state = mergeStateOf(r.context(), ws->dir);
    if (action != "continue" && action != "abort") {
      return writeErr(w, 400, "bad_request", "action must be continue or abort");
    }
    auto args = mergeActionArgs(state, action);
    if (!args) {
      base::json::Value v = base::json::Value::object();
      v["error"] = "nothing_in_progress";
      v["output"] = "no merge or rebase in progress";
      v["state"] = state;
      return writeJSON(w, 409, v);
    }
    return runSyncOp(deps_, w, r, ws->dir, "merge_failed", "merge_conflict", *args);
  }
  if (auto ok = validRef(ref); !ok) return writeErr(w, 400, "bad_request", ok.error().message());
  std::vector<std::string> args;
  if (mode.empty() || mode == "merge") {
    args = {"merge", "--no-edit", ref};
  } else if (mode == "rebase") {
    args = {"rebase", ref};
  } else {
    return writeErr(w, 400, "bad_request", "mode must be merge or rebase");
  }
  runSyncOp(deps_, w, r, ws->dir, "merge_failed", "merge_conflict", args);
}

void GitMergeHttp::handleGitConflict(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string path = r.queryValue("path");
  if (auto ok = checkedPath(ws->dir, path); !ok) {
    return writeErr(w, 400, "bad_request", ok.error().message());
  }
  auto conflicts = conflictsOf(r.context(), ws->dir);
  if (!conflicts) return writeErr(w, 500, "git_failed", conflicts.error().message());
  bool listed = false;
  for (const auto& c : *conflicts) listed = listed || c == path;
  if (!listed) return writeErr(w, 404, "not_found", path + " is not in conflict");
  auto sides = conflictSides(r.context(), ws->dir, path);
  if (!sides) return writeErr(w, 500, "git_failed", sides.error().message());
  writeJSON(w, 200, toJSON(*sides));
}

void GitMergeHttp::handleGitResolve(W& w, R& r) {
  auto body = decodeJSON(r, {"path", "take", "content"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"path", "take"})) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!body) return invalidBody(w);
  base::json::Reader in(*body);
  std::string path = in.str("path"), take = in.str("take");
  bool hasContent = in.has("content");
  std::string content = in.str("content");
  if (!in.ok()) return invalidBody(w);
  if (auto ok = checkedPath(ws->dir, path); !ok) {
    return writeErr(w, 400, "bad_request", ok.error().message());
  }
  if (!take.empty() && take != "ours" && take != "theirs") {
    return writeErr(w, 400, "bad_request", "take must be ours or theirs");
  }
  if (take.empty() && !hasContent) {
    return writeErr(w, 400, "bad_request", "either take or content is required");
  }
  auto remaining = resolveWith(r.context(), ws->dir, path, take, take.empty() ? content : "");
  if (!remaining) return writeErr(w, 409, "resolve_failed", remaining.error().message());
  base::json::Value v = base::json::Value::object();
  v["conflicts"] = base::json::Value::array();
  for (const auto& c : *remaining) v["conflicts"].push_back(c);
  v["state"] = mergeStateOf(r.context(), ws->dir);
  writeJSON(w, 200, v);
}

void GitMergeHttp::handleGitRebaseInteractive(W& w, R& r) {
  auto body = decodeJSON(r, {"base", "plan"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"base"})) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!body) return invalidBody(w);
  std::string base;
  if (auto it = body->find("base"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return invalidBody(w);
    base = it->get<std::string>();
  }
  auto steps = stepsOf(*body);
  if (!steps) return invalidBody(w);
  auto endBusy = deps_.jobs.begin();
  struct EndBusy {
    std::function<void()>& end;
    ~EndBusy() { end(); }
  } busyGuard{endBusy};
  RebaseOutcome out = rebaseInteractive(r.context(), deps_.git, ws->dir, base, *steps);
  if (!out.status) {
    if (base::isInputErr(out.status.error())) {
      return writeErr(w, 400, "bad_request", out.status.error().message());
    }
    syncResult res = finishSync(r.context(), ws->dir, out.output);
    if (res.output.empty()) res.output = out.status.error().message();
    return writeSyncFailure(w, res.conflicts.empty() ? "rebase_failed" : "rebase_conflict", res);
  }
  if (deps_.recallKick) deps_.recallKick();
  writeJSON(w, 200, toJSON(finishSync(r.context(), ws->dir, out.output)));
}

std::vector<Route> GitMergeHttp::routes() {
  Rows<GitMergeHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/git/merge", {on.post(&GitMergeHttp::handleGitMerge)}},
      {"/workspaces/{id}/git/conflict", {on.get(&GitMergeHttp::handleGitConflict)}},
      {"/workspaces/{id}/git/rebase", {on.post(&GitMergeHttp::handleGitRebaseInteractive)}},
      {"/workspaces/{id}/git/resolve", {on.post(&GitMergeHttp::handleGitResolve)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
