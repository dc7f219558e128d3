#include "runner/internal/httpapi/git_extras_http.h"

#include <string>
#include <utility>

#include "base/strings.h"
#include "runner/internal/gitops/git_extras.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/paths/paths.h"

namespace runner::httpapi {

using runner::gitops::branchOp;
using runner::gitops::GitCombined;
using runner::gitops::gitCombined;
using runner::gitops::GitOutput;
using runner::gitops::kGitShort;
using runner::gitops::restorePaths;
using runner::gitops::stashList;
using runner::gitops::stashPushArgs;
using runner::gitops::tagCreate;
using runner::gitops::validHash;
using runner::gitops::validStashRef;
using runner::paths::checkedPath;
using runner::paths::validRef;

namespace {

constexpr std::string_view kRestoreNeedsPaths =
    "paths is required — rolling back everything must be said out loud";

void invalidJSON(W& w) { writeErr(w, 400, "bad_request", "invalid JSON body"); }

void writeOutput(W& w, int status, std::string_view code, std::string_view output) {
  base::json::Value v = base::json::Value::object();
  if (!code.empty()) v["error"] = code;
  v["output"] = output;
  writeJSON(w, status, v);
}

// git's output, or the error's text when git printed nothing.
std::string outputOr(const GitOutput& o) {
  return o.output.empty() && !o.status ? o.status.error().message() : o.output;
}

// An input error answers 400 under `output`, any other failure 409 with the operation's code.
void writeGitOutput(W& w, const GitOutput& o, std::string_view failCode) {
  if (o.status) return writeOutput(w, 200, "", o.output);
  bool input = base::isInputErr(o.status.error());
  writeOutput(w, input ? 400 : 409, input ? "bad_request" : failCode, outputOr(o));
}

}  // namespace

void GitExtrasHttp::handleGitRestore(W& w, R& r) {
  auto body = decodeJSON(r, {"paths"});
  if (refuseOversized(w, body)) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::vector<std::string> paths;
  if (body) {
    base::json::Reader in(*body);
    paths = in.strList("paths");
    if (!in.ok()) paths.clear();
  }
  if (paths.empty()) return writeErr(w, 400, "bad_request", kRestoreNeedsPaths);
  for (const auto& p : paths) {
    if (auto ok = checkedPath(ws->dir, p); !ok) {
      return writeErr(w, 400, "bad_request", ok.error().message());
    }
  }
  if (auto done = restorePaths(r.context(), ws->dir, paths); !done) {
    return writeErr(w, 409, "restore_failed", done.error().message());
  }
  if (deps_.recallKick) deps_.recallKick();
  base::json::Value v = base::json::Value::object();
  v["restored"] = paths.size();
  writeJSON(w, 200, v);
}

void GitExtrasHttp::handleGitStashList(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto list = stashList(r.context(), ws->dir);
  if (!list) return writeErr(w, 500, "git_failed", list.error().message());
  base::json::Value v = base::json::Value::object();
  v["stashes"] = base::json::Value::array();
  for (const auto& e : *list) v["stashes"].push_back(toJSON(e));
  writeJSON(w, 200, v);
}

void GitExtrasHttp::handleGitStash(W& w, R& r) {
  auto body = decodeJSON(r, {"op", "ref", "message", "includeUntracked", "paths"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"op", "ref", "message"})) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!body) return invalidJSON(w);
  base::json::Reader in(*body);
  std::string op = in.str("op"), ref = in.str("ref"), message = in.str("message");
  bool includeUntracked = in.boolean("includeUntracked", true);
  std::vector<std::string> paths = in.strList("paths");
  if (!in.ok()) return invalidJSON(w);
  if (op == "push") {
    for (const auto& p : paths) {
      if (auto ok = checkedPath(ws->dir, p); !ok) {
        return writeErr(w, 400, "bad_request", ok.error().message());
      }
    }
    GitCombined run = gitCombined(r.context(), ws->dir, kGitShort,
                                  stashPushArgs(message, includeUntracked, paths));
    if (!run) {
      return writeOutput(w, 409, "stash_failed",
                         run.text.empty() ? run.error().message() : run.text);
    }
    if (deps_.recallKick) deps_.recallKick();
    return writeOutput(w, 200, "", run.text);
  }
  if (op != "apply" && op != "pop" && op != "drop") {
    return writeErr(w, 400, "bad_request", "op must be push, apply, pop or drop");
  }
  if (auto ok = validStashRef(ref); !ok) {
    return writeErr(w, 400, "bad_request", ok.error().message());
  }
  if (op == "drop") {
    GitCombined run = gitCombined(r.context(), ws->dir, kGitShort, {"stash", "drop", ref});
    if (!run) {
      return writeOutput(w, 409, "stash_failed",
                         run.text.empty() ? run.error().message() : run.text);
    }
    return writeOutput(w, 200, "", run.text);
  }
  runSyncOp(deps_, w, r, ws->dir, "stash_failed", "stash_conflict", {"stash", op, ref});
}

void GitExtrasHttp::handleGitBranchOp(W& w, R& r) {
  auto body = decodeJSON(r, {"op", "name", "newName", "force", "upstream", "ref"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"op", "name", "newName", "upstream", "ref"})) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  constexpr std::string_view kNeeds = "op and name are required";
  if (!body) return writeErr(w, 400, "bad_request", kNeeds);
  base::json::Reader in(*body);
  std::string op = in.str("op"), name = in.str("name"), newName = in.str("newName");
  std::string upstream = in.str("upstream"), ref = in.str("ref");
  bool force = in.boolean("force");
  if (!in.ok() || name.empty()) return writeErr(w, 400, "bad_request", kNeeds);
  writeGitOutput(w, branchOp(r.context(), ws->dir, op, name, newName, force, upstream, ref),
                 "branch_failed");
}

void GitExtrasHttp::handleGitTag(W& w, R& r) {
  if (r.method() == "DELETE") {
    auto ws = resolveWorkspace(w, r, *m_);
    if (!ws) return;
    std::string name = r.queryValue("name");
    if (auto ok = validRef(name); !ok) return writeErr(w, 400, "bad_request", ok.error().message());
    GitCombined run = gitCombined(r.context(), deps_.git, ws->dir, kGitShort, {"tag", "-d", name});
    return writeGitOutput(w, GitOutput{std::move(run.text), std::move(run.status)}, "tag_failed");
  }
  auto body = decodeJSON(r, {"name", "ref", "message"});
  if (refuseOversized(w, body)) return;
  if (refusedNul(w, body, {"name", "ref", "message"})) return;
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!body) return writeErr(w, 400, "bad_request", "name is required");
  base::json::Reader in(*body);
  std::string name = in.str("name"), ref = in.str("ref"), message = in.str("message");
  if (!in.ok() || name.empty()) return writeErr(w, 400, "bad_request", "name is required");
  writeGitOutput(w, tagCreate(r.context(), deps_.git, ws->dir, name, ref, message), "tag_failed");
}

void GitExtrasHttp::handleGitCherryPick(W& w, R& r) {
  pickish(w, r, "cherry-pick", "cherry_pick_failed", "cherry_pick_conflict", {});
}

void GitExtrasHttp::handleGitRevert(W& w, R& r) {
  pickish(w, r, "revert", "revert_failed", "revert_conflict", {"--no-edit"});
}

void GitExtrasHttp::pickish(W& w, R& r, std::string_view verb, std::string_view failCode,
                            std::string_view conflictCode, const std::vector<std::string>& extra) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto body = decodeJSON(r, {"hash"});
  if (refuseOversized(w, body)) return;
  if (!body) return invalidJSON(w);
  base::json::Reader in(*body);
  std::string hash = base::lowerASCII(base::trimView(in.str("hash")));
  if (!in.ok()) return invalidJSON(w);
  if (auto ok = validHash(hash); !ok) return writeErr(w, 400, "bad_request", ok.error().message());
  std::vector<std::string> args{std::string(verb)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(std::move(hash));
  runSyncOp(deps_, w, r, ws->dir, failCode, conflictCode, args);
}

std::vector<Route> GitExtrasHttp::routes() {
  using Self = GitExtrasHttp;
  Rows<Self> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/git/restore", {on.post(&Self::handleGitRestore)}},
      {"/workspaces/{id}/git/stash", {on.get(&Self::handleGitStashList), on.post(&Self::handleGitStash)}},
      {"/workspaces/{id}/git/cherry-pick", {on.post(&Self::handleGitCherryPick)}},
      {"/workspaces/{id}/git/revert", {on.post(&Self::handleGitRevert)}},
      {"/workspaces/{id}/git/branch", {on.post(&Self::handleGitBranchOp)}},
      {"/workspaces/{id}/git/tag", {on.post(&Self::handleGitTag), on.del(&Self::handleGitTag)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
