#pragma once

// The listing and request records of a repository's linked worktrees, as the worktree routes
// answer them.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "runner/internal/workspace/warm.h"

namespace runner::workspace {

// One worktree of the listing answer.
struct WorktreeEntry {
  std::string path;
  std::string branch;
  std::string head;
  bool main = false;
  bool detached = false;
  bool locked = false;
  bool prunable = false;
  bool agentRun = false;
  bool dirty = false;
  int64_t changes = 0;
  std::string wsId;
  std::optional<WarmState> warm;  // never for the main worktree
  bool merged = false;
  int port = 0;  // left out when 0
  base::json::Value toJSON() const;
};

// The answer of adding a worktree.
struct WorktreeCreated {
  std::string path;
  std::string branch;
  std::string wsId;
  bool newBranch = false;
  base::json::Value toJSON() const;
};

}  // namespace runner::workspace
