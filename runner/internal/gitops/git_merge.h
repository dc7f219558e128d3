#pragma once

// Untangling a merge, rebase, cherry-pick or revert that stopped: what continue and abort run in
// each state, the three sides of a conflicted file with readable names, and resolving a path with
// one side or with new content.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace runner::gitops {

struct ConflictSides {
  std::string path;    // as the client gave it
  std::string base;    // index stage 1
  std::string ours;    // stage 2
  std::string theirs;  // stage 3
  std::string merged;  // the work-tree file with git's markers
  std::string oursLabel;
  std::string theirsLabel;
};
base::json::Value toJSON(const ConflictSides& s);

// git's arguments for "continue" or "abort" in a merge state; nothing in state "clean" or for
// any other action.
std::optional<std::vector<std::string>> mergeActionArgs(std::string_view state,
                                                        std::string_view action);

// The sides of a conflicted file; fails only when the path is refused.
base::Result<ConflictSides> conflictSides(const base::Context& ctx, const std::string& dir,
                                          const std::string& path);

struct ConflictLabels {
  std::string ours;
  std::string theirs;
};
ConflictLabels conflictLabels(const base::Context& ctx, const std::string& dir);

// Writes and stages the path with "ours" or "theirs" (take) or with content; a side without the
// file removes it. Answers the paths still in conflict.
base::Result<std::vector<std::string>> resolveWith(const base::Context& ctx, const std::string& dir,
                                                   const std::string& path, std::string_view take,
                                                   const std::string& content);

}  // namespace runner::gitops
