#pragma once

// Linked git worktrees: the small operations agent runs, rooms and the workspace manager build
// on, and the path rules by which folders are compared.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace runner::gitops {

inline const base::ErrorKind kDirtyWorktree{"this worktree has uncommitted changes"};

// Adding a worktree checks out files and may run hooks, so it gets far longer than other
// local commands.
inline constexpr std::chrono::seconds kGitWorktreeAdd{300};

// One worktree as git's porcelain listing gives it.
struct WorktreeInfo {
  std::string Path;    // exactly as git prints it
  std::string Branch;  // without "refs/heads/"; empty when detached
  std::string Head;
  bool Detached = false;
  bool Locked = false;
  bool Prunable = false;
};

// The worktrees the runner makes for itself (agent runs, rooms): checked out in the read form,
// without the folder's smudge filters and hooks.
base::Status worktreeAdd(const base::Context& ctx, const std::string& dir, const std::string& path,
                         const std::string& branch);
base::Status worktreeAddDetached(const base::Context& ctx, const std::string& dir,
                                 const std::string& path);
// The worktree a user asks for keeps the folder's hooks and filters, as git worktree add would.
// With newBranch the branch is made at startRef (HEAD when empty); otherwise the existing branch
// is checked out and startRef is not looked at.
base::Status worktreeCheckout(const base::Context& ctx, const std::string& dir,
                              const std::string& path, const std::string& branch, bool newBranch,
                              const std::string& startRef);
// False also for a name the ref rule refuses.
bool branchExists(const base::Context& ctx, const std::string& dir, const std::string& branch);
base::Status worktreeRemove(const base::Context& ctx, const std::string& dir,
                            const std::string& path, bool force);
base::Result<std::vector<WorktreeInfo>> worktreeList(const base::Context& ctx,
                                                     const std::string& dir);
// The records of `git worktree list --porcelain` output, in git's order.
std::vector<WorktreeInfo> parseWorktreePorcelain(std::string_view text);
// The tip of branch is an ancestor of base; false when either is empty or both are the same.
bool mergedInto(const base::Context& ctx, const std::string& dir, const std::string& branch,
                const std::string& base);
// The lines that are not blank.
int64_t countPorcelain(std::string_view text);

// The branch as one folder-name part: runs of characters other than ASCII letters, digits, ".",
// "_" and "-" become one "-", dashes trimmed from the ends; "worktree" when nothing is left.
std::string worktreeSlug(std::string_view branch);
// "<repo>--<slug>" beside the repository, with "-2" .. "-100" appended while that exists.
std::string defaultWorktreePath(const std::string& repo, const std::string& branch);

}  // namespace runner::gitops
