#pragma once

// The warm-up of a new worktree: the repository's ignored dependency folders brought over by a
// copy-on-write clone, with its progress in a small state file per worktree under the
// workspaces root's ".warm" folder.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace runner::workspace {

inline const base::ErrorKind kNoClone{"this filesystem cannot clone folders"};

// A "warming" state older than this was left by a warm-up that no longer runs.
inline constexpr std::chrono::seconds kWarmStale{180};

struct WarmState {
  std::string status;  // "cold", "warming", "warm"; "failed" only as read
  std::string note;
  int64_t done = 0;
  int64_t total = 0;
  std::optional<base::SysTime> at;  // unset: never written, encoded as the zero time
  base::json::Value toJSON() const;
  static WarmState of(std::string status, int64_t done = 0, int64_t total = 0,
                      std::string note = {});
  // A stored state; fails on anything that is not one.
  static base::Result<WarmState> fromJSON(const base::json::Value& v);
};

using CloneFunc = std::function<base::Status(const base::Context& ctx, const std::string& source,
                                             const std::string& destination)>;

// Rebuilds the folder tree at destination (which must not exist) with links as links and modes
// kept, each regular file a reflink of its source. Where the filesystem cannot share extents the
// error is kNoClone; the caller removes the part-made tree.
base::Status cloneTreeCoW(const base::Context& ctx, const std::string& source,
                          const std::string& destination);

// The `warm` list of the repository's ".vemora/lane.json", cleaned and limited to folders inside
// the repository, and whether that file was read and decoded.
std::pair<std::vector<std::string>, bool> laneFileDirs(const std::string& repo);
// laneFileDirs' list when the file was found, else the "node_modules" and ".venv" folders up to
// four levels down.
std::vector<std::string> laneWarmDirs(const std::string& repo);
// The folders split into those git ignores and the others, each in the input's order.
std::pair<std::vector<std::string>, std::vector<std::string>> warmable(
    const base::Context& ctx, const std::string& repo, const std::vector<std::string>& folders);
bool gitIgnores(const base::Context& ctx, const std::string& repo, const std::string& rel);

}  // namespace runner::workspace
