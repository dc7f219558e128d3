// The workspace manager's worktrees: the listing with each one's state, adding one as a workspace
// of its own, and removing one.

#include "runner/internal/workspace/worktrees.h"

#include <fmt/format.h>
#include <unistd.h>

#include <stop_token>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/gitops/worktree.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/workspace/laneport.h"
#include "runner/internal/workspace/warm.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::workspace {

using runner::gitops::branchExists;
using runner::gitops::countPorcelain;
using runner::gitops::defaultWorktreePath;
using runner::gitops::gitExecEnv;
using runner::gitops::kDirtyWorktree;
using runner::gitops::kGitShort;
using runner::gitops::mergedInto;
using runner::gitops::worktreeCheckout;
using runner::gitops::WorktreeInfo;
using runner::gitops::worktreeList;
using runner::gitops::worktreeRemove;
using runner::paths::validID;
using runner::paths::validRef;

base::json::Value WorktreeEntry::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["path"] = path;
  v["branch"] = branch;
  v["head"] = head;
  v["main"] = main;
  v["detached"] = detached;
  v["locked"] = locked;
  v["prunable"] = prunable;
  v["agentRun"] = agentRun;
  v["dirty"] = dirty;
  v["changes"] = changes;
  v["wsId"] = wsId;
  if (warm) v["warm"] = warm->toJSON();
  v["merged"] = merged;
  if (port != 0) v["port"] = port;
  return v;
}

base::json::Value WorktreeCreated::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["path"] = path;
  v["branch"] = branch;
  v["wsId"] = wsId;
  v["newBranch"] = newBranch;
  return v;
}

std::map<std::string, std::string> Manager::workspaceByPath() const {
  std::map<std::string, std::string> out;
  auto entries = base::fs::readDir(Root);
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::string full = base::fs::join(Root, e.name);
    auto info = base::fs::stat(full);
    if (info && info->isDir()) out[realPath(full)] = e.name;
  }
  return out;
}

base::Result<std::vector<WorktreeEntry>> Manager::Worktrees(const base::Context& ctx,
                                                            const std::string& dir) const {
  auto list = worktreeList(ctx, dir);
  if (!list) return base::fail(list.error());
  auto ids = workspaceByPath();
  std::string agentRuns = realPath(base::fs::join(Root, kWorktreesFolder));
  std::string mainBranch = list->empty() ? "" : list->front().Branch;
  std::vector<WorktreeEntry> out;
  for (size_t i = 0; i < list->size(); ++i) {
    const WorktreeInfo& wt = (*list)[i];
    std::string real = realPath(wt.Path);
    WorktreeEntry e;
    e.path = wt.Path;
    e.branch = wt.Branch;
    e.head = wt.Head;
    e.main = i == 0;
    e.detached = wt.Detached;
    e.locked = wt.Locked;
    e.prunable = wt.Prunable;
    e.agentRun = base::fs::isInside(agentRuns, real);
    if (auto it = ids.find(real); it != ids.end()) e.wsId = it->second;
    if (i > 0) {
      e.warm = WarmState(wt.Path);
      e.port = lanePortOf(*this, wt.Path);
      e.merged = mergedInto(ctx, wt.Path, wt.Branch, mainBranch);
    }
    if (!wt.Prunable) {
      auto st = gitExecEnv(ctx, wt.Path, kGitShort, {},
                           {"status", "--porcelain", "--untracked-files=all"});
      if (st) {
        e.changes = countPorcelain(st.out);
        e.dirty = e.changes > 0;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::string> Manager::registerWorktree(const std::string& path) const {
  if (realPath(base::fs::dirName(path)) == realPath(Root)) {
    std::string name = base::fs::baseName(path);
    return validID(name) ? name : std::string();
  }
  auto reg = registerLocal(path);
  if (!reg) return base::fail(reg.error());
  return reg->first;
}

std::pair<WorktreeCreated, base::Status> Manager::AddWorktree(const base::Context& ctx,
                                                              const std::string& dir,
                                                              const std::string& rawBranch,
                                                              const std::string& rawPath,
                                                              const std::string& rawRef, bool warm,
                                                              const StartTask& startTask) const {
  WorktreeCreated made;
  auto refuse = [](base::Error e) {
    return std::pair{WorktreeCreated{}, base::Status(base::fail(std::move(e)))};
  };
  std::string branch = base::trim(rawBranch);
  if (auto st = validRef(branch); !st) return refuse(st.error());
  std::string ref = base::trim(rawRef);
  if (!ref.empty()) {
    if (auto st = validRef(ref); !st) return refuse(st.error());
  }
  std::string path = base::trim(rawPath);
  if (!path.empty()) {
    if (!base::fs::isAbs(path)) return refuse(base::inputErr("path must be absolute"));
    path = base::fs::clean(path);
  } else {
    path = defaultWorktreePath(dir, branch);
  }
  if (base::fs::isInside(dir, path)) {
    return refuse(base::inputErr(
        "a worktree cannot live inside the repository itself \u2014 pick a folder next to it"));
  }
  std::string root = realPath(Root);
  if (base::fs::isInside(root, realPath(path)) && realPath(base::fs::dirName(path)) != root) {
    return refuse(base::inputErr("pick a folder outside " + root));
  }
  if (realPath(base::fs::dirName(path)) == root && isKeptName(base::fs::baseName(path))) {
    return refuse(base::inputErr(base::quote(base::fs::baseName(path)) +
                                 " is a folder the runner keeps for itself: pick another name"));
  }
  if (auto info = base::fs::stat(path)) {
    if (!info->isDir()) return refuse(base::inputErr(path + " is a file"));
    auto entries = base::fs::readDir(path);
    if (!entries) return refuse(entries.error());
    if (!entries->empty()) return refuse(base::wrapf(base::Error(kFolderExists), "{}: {}", path));
  }
  made.path = path;
  made.branch = branch;
  made.newBranch = !branchExists(ctx, dir, branch);
  if (auto st = worktreeCheckout(ctx, dir, path, branch, made.newBranch, ref); !st) {
    return refuse(st.error());
  }
  auto id = registerWorktree(path);
  if (!id) return {made, base::fail(id.error())};
  made.wsId = *id;
  if (warm) {
    // Not the request's context: the warm-up outlives the answer. The task's stop ends the
    // clone, so the server's close does not wait one out.
    (void)startTask([m = *this, dir, path](std::stop_token stop) {
      auto [ctx, cancel] = base::withCancel(base::Context::background());
      std::stop_callback onStop(stop, cancel);
      m.WarmWorktree(ctx, dir, path);
    });
  }
  return {made, {}};
}

std::pair<WorktreeEntry, base::Status> Manager::RemoveWorktree(const base::Context& ctx,
                                                               const std::string& dir,
                                                               const std::string& path,
                                                               bool force) const {
  auto refuse = [](base::Error e) {
    return std::pair{WorktreeEntry{}, base::Status(base::fail(std::move(e)))};
  };
  if (base::trimView(path).empty()) return refuse(base::inputErr("path is required"));
  auto list = Worktrees(ctx, dir);
  if (!list) return refuse(list.error());
  std::string real = realPath(path);
  const WorktreeEntry* found = nullptr;
  for (const auto& e : *list) {
    if (e.path == path || realPath(e.path) == real) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) {
    return refuse(base::notFoundErr("no worktree of this repository at " + path));
  }
  WorktreeEntry entry = *found;
  if (entry.main) {
    return refuse(base::inputErr(
        "this is the repository's own folder, not a worktree \u2014 Vemora will not delete it"));
  }
  if (entry.dirty && !force) {
    return {entry,
            base::fail(base::wrapf(base::Error(kDirtyWorktree), "{}: {} uncommitted change(s): {}",
                                   entry.path, entry.changes))};
  }
  if (auto st = worktreeRemove(ctx, dir, entry.path, force); !st) {
    return {entry, base::fail(st.error())};
  }
  unregisterWorktree(entry.path);
  // The worktree is gone either way; a port still on file only stays taken.
  (void)forgetLanePort(*this, entry.path);
  return {entry, {}};
}

void Manager::unregisterWorktree(const std::string& path) const {
  auto entries = base::fs::readDir(Root);
  if (!entries) return;
  std::string real = realPath(path);
  for (const auto& e : *entries) {
    if (e.type != base::fs::Type::kSymlink) continue;
    std::string link = base::fs::join(Root, e.name);
    auto target = base::fs::readLink(link);
    if (!target) continue;
    std::string abs = base::fs::isAbs(*target) ? *target : base::fs::join(Root, *target);
    if (realPath(abs) == real) (void)::unlink(link.c_str());
  }
}

}  // namespace runner::workspace
