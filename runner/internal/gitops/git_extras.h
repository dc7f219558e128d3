#pragma once

// The smaller local operations of a workspace's repository: rolling chosen paths back to the last
// commit, the stash, local branches, tags, and the checks of their inputs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::gitops {

struct StashEntry {
  std::string ref;  // stash@{0}
  std::string msg;
  int64_t at = 0;  // committer time in Unix seconds
};
base::json::Value toJSON(const StashEntry& e);

// Each check is an input error on refusal.
base::Status validStashRef(std::string_view text);
base::Status validHash(std::string_view text);
// Runs git's own name check after the git-ref rule.
base::Status validBranchName(const base::Context& ctx, const std::string& dir,
                             const std::string& name);

// Deletes the untracked paths and restores the tracked ones in index and work tree from HEAD;
// every path has passed the path checker.
base::Status restorePaths(const base::Context& ctx, const std::string& dir,
                          const std::vector<std::string>& paths);

// Newest first.
base::Result<std::vector<StashEntry>> stashList(const base::Context& ctx, const std::string& dir);
std::vector<StashEntry> parseStashList(std::string_view text);
std::vector<std::string> stashPushArgs(const std::string& message, bool includeUntracked,
                                       const std::vector<std::string>& paths);

// git's combined output with the run's error; a refused input is an input error.
struct GitOutput {
  std::string output;
  base::Status status;
};
GitOutput branchOp(const base::Context& ctx, const std::string& dir, std::string_view op,
                   const std::string& name, const std::string& newName, bool force,
                   const std::string& upstream, const std::string& ref);
GitOutput tagCreate(const base::Context& ctx, const GitAuth& auth, const std::string& dir,
                    const std::string& name, const std::string& ref, const std::string& message);

}  // namespace runner::gitops
