#include "runner/internal/gitops/git_merge.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/paths/write_beneath.h"

namespace runner::gitops {

using runner::paths::checkedPath;

namespace {

std::string stageRev(int stage, const std::string& path) {
  return ":" + std::to_string(stage) + ":" + path;
}

}  // namespace

base::json::Value toJSON(const ConflictSides& s) {
  base::json::Value v = base::json::Value::object();
  v["path"] = s.path;
  v["base"] = s.base;
  v["ours"] = s.ours;
  v["theirs"] = s.theirs;
  v["merged"] = s.merged;
  v["oursLabel"] = s.oursLabel;
  v["theirsLabel"] = s.theirsLabel;
  return v;
}

std::optional<std::vector<std::string>> mergeActionArgs(std::string_view state,
                                                        std::string_view action) {
  if (action != "continue" && action != "abort") return std::nullopt;
  bool abort = action == "abort";
  if (state == "merge") {
    return abort ? std::vector<std::string>{"merge", "--abort"}
                 : std::vector<std::string>{"commit", "--no-edit"};
  }
  if (state == "rebase" || state == "cherry-pick" || state == "revert") {
    return std::vector<std::string>{std::string(state), abort ? "--abort" : "--continue"};
  }
  return std::nullopt;
}

ConflictLabels conflictLabels(const base::Context& ctx, const std::string& dir) {
  std::string current = "current";
  if (auto head = gitOut(ctx, dir, kGitShort, {"rev-parse", "--abbrev-ref", "HEAD"});
      head && !head->empty() && *head != "HEAD") {
    current = *head;
  }
  if (mergeStateOf(ctx, dir) == "rebase") {
    // During a rebase the current side is the new base and the incoming side the user's own
    // commits.
    RebaseNames names = rebaseNames(ctx, dir);
    return {"onto " + (names.onto.empty() ? std::string("the new base") : names.onto),
            "your commits (" + (names.head.empty() ? current : names.head) + ")"};
  }
  ConflictLabels labels{current, "incoming"};
  auto incoming =
      gitOut(ctx, dir, kGitShort, {"name-rev", "--name-only", "--exclude=*/HEAD", "MERGE_HEAD"});
  if (incoming) {
    std::string_view name = *incoming;
    if (name.starts_with("remotes/")) name.remove_prefix(8);
    if (!name.empty()) labels.theirs = std::string(name);
  }
  return labels;
}

base::Result<ConflictSides> conflictSides(const base::Context& ctx, const std::string& dir,
                                          const std::string& path) {
  if (auto abs = checkedPath(dir, path); !abs) return base::fail(abs.error());
  ConflictSides s;
  s.path = path;
  // Read beneath the workspace: a folder swapped for a link meanwhile reads as unreadable.
  if (auto f = base::fs::openBeneath(dir, path, O_RDONLY | O_CLOEXEC)) {
    if (auto text = base::fs::readAll(f->get())) s.merged = std::move(*text);
  }
  ConflictLabels labels = conflictLabels(ctx, dir);
  s.oursLabel = std::move(labels.ours);
  s.theirsLabel = std::move(labels.theirs);
  std::string* sides[] = {&s.base, &s.ours, &s.theirs};
  for (int stage = 1; stage <= 3; ++stage) {
    GitRun r = gitExecEnv(ctx, dir, kGitShort, {}, {"show", stageRev(stage, path)});
    if (r) *sides[stage - 1] = std::move(r.out);
  }
  return s;
}

base::Result<std::vector<std::string>> resolveWith(const base::Context& ctx, const std::string& dir,
                                                   const std::string& path, std::string_view take,
                                                   const std::string& content) {
  if (auto abs = checkedPath(dir, path); !abs) return base::fail(abs.error());
  // Only a path git holds as unmerged is resolved: otherwise content would make this a second
  // file-write route, and a side without the file would delete a file nobody is merging.
  auto unmerged = conflictsOf(ctx, dir);
  if (!unmerged) return base::fail(unmerged.error());
  if (std::find(unmerged->begin(), unmerged->end(), path) == unmerged->end()) {
    return base::fail(base::Error(path + " is not in conflict"));
  }
  auto root = base::fs::openRoot(dir);
  if (!root) return base::fail(root.error());
  std::string text = content;
  if (take == "ours" || take == "theirs") {
    GitRun side =
        gitExecEnv(ctx, dir, kGitShort, {}, {"show", stageRev(take == "ours" ? 2 : 3, path)});
    if (!side) {
      // The chosen side has no version of the file: resolving means deleting it. The file goes
      // beneath the workspace; git only drops it from the index, as its own removal goes by name.
      if (auto gone = base::fs::unlinkBeneath(root->get(), path);
          !gone && !gone.error().is(base::kNotExist)) {
        return base::fail(gone.error());
      }
      if (auto rm = gitOut(ctx, dir, kGitShort, {"rm", "--cached", "-f", "--", path}); !rm) {
        return base::fail(rm.error());
      }
      return conflictsOf(ctx, dir);
    }
    text = std::move(side.out);
  }
  std::string folder = path.find('/') == std::string::npos ? "" : base::fs::dirName(path);
  if (auto made = base::fs::makeDirsBeneath(root->get(), folder, 0755); !made) {
    return base::fail(made.error());
  }
  if (auto wrote = runner::paths::writeFileBeneath(root->get(), path, text); !wrote) {
    return base::fail(wrote.error());
  }
  if (auto add = gitOut(ctx, dir, kGitShort, {"add", "--", path}); !add) {
    return base::fail(add.error());
  }
  return conflictsOf(ctx, dir);
}

}  // namespace runner::gitops
