#include "runner/internal/gitops/git_merge.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/paths/paths.h"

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
  auto abs = checkedPath(dir, path);
  if (!abs) return base::fail(abs.error());
  ConflictSides s;
  s.path = path;
  if (auto text = base::fs::readFile(*abs)) s.merged = std::move(*text);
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
  auto abs = checkedPath(dir, path);
  if (!abs) return base::fail(abs.error());
  std::string text = content;
  if (take == "ours" || take == "theirs") {
    GitRun side =
        gitExecEnv(ctx, dir, kGitShort, {}, {"show", stageRev(take == "ours" ? 2 : 3, path)});
    if (!side) {
      // The chosen side has no version of the file: resolving means deleting it.
      if (::unlink(abs->c_str()) != 0 && errno != ENOENT) {
        return base::fail(base::sysError("remove " + path, errno));
      }
      if (auto rm = gitOut(ctx, dir, kGitShort, {"rm", "-f", "--", path}); !rm) {
        return base::fail(rm.error());
      }
      return conflictsOf(ctx, dir);
    }
    text = std::move(side.out);
  }
  if (auto made = base::fs::makeDirAll(base::fs::dirName(*abs), 0755); !made) {
    return base::fail(made.error());
  }
  if (auto wrote = base::fs::writeFileAtomic(*abs, text, 0644); !wrote) {
    return base::fail(wrote.error());
  }
  if (auto add = gitOut(ctx, dir, kGitShort, {"add", "--", path}); !add) {
    return base::fail(add.error());
  }
  return conflictsOf(ctx, dir);
}

}  // namespace runner::gitops
