#pragma once

// Room worktrees: one git worktree per workspace, room topic and participant, on a branch of its
// own, so the participant's changes can be offered to the room and merged. They live under the
// workspaces root's .worktrees folder; the branch outlives the worktree.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::workspace {

// The answer of an ensure; every member is always written.
struct RoomWorktree {
  std::string path;
  std::string branch;
  bool fresh = false;  // made by this call
  base::json::Value toJSON() const;
};

// Every code point (an invalid byte counts as one) other than an ASCII letter, digit, "-" or "_"
// becomes one "-"; nothing is collapsed or trimmed; an empty result is "unnamed".
std::string safeSegment(std::string_view text);
// <root>/.worktrees/<id>/room/<topic>/<participant>, both cleaned.
std::string roomWorktreePath(const std::string& root, const std::string& id, std::string_view topic,
                             std::string_view participant);
// "fh/room/<topic>/<participant>", both cleaned.
std::string roomBranch(std::string_view topic, std::string_view participant);
// The uncommitted files of the worktree, as git's short status lists them.
base::Result<int64_t> worktreeDirtyCount(const base::Context& ctx, const std::string& folder);

}  // namespace runner::workspace
