#pragma once

// The project's own scripts as code-review checks: which of them a review runs for the modules
// its diff touches, how one runs as a script run of the workspace, and the cache that spares a
// module that has not changed from being tested again.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/workspace/runnables.h"

namespace runner::review {

inline constexpr int kHarnessLimit = 6;
// How many output lines an outcome shows.
inline constexpr size_t kHarnessTailLines = 40;

struct HarnessPick {
  std::string name;
  std::string cmd;
  std::string cwd;
  int rank = 0;

  bool operator==(const HarnessPick&) const = default;
};

struct HarnessOutcome {
  std::string name;
  std::string cmd;
  std::string cwd;
  bool ok = false;
  bool cached = false;
  std::string tail;
  int exitCode = -1;

  base::json::Value toJSON() const;
};

struct HarnessPlan {
  std::vector<HarnessPick> run;
  std::vector<HarnessPick> leftOver;
  std::vector<std::string> uncovered;  // "(repo root)" for the workspace folder
};

struct CheckOf {
  int rank = 0;
  std::string kind;
};

// The kind and rank of a runnable, or nothing when it is no check (a side effect such as a
// deploy, or no kind recognised).
std::optional<CheckOf> checkOf(std::string_view name, std::string_view cmd);

// The longest module folder that holds the file; "" when none does.
std::string ownerOf(std::string_view file, const std::vector<std::string>& modules);

// The checks for the changed files (every module with `full`), shortest command per kind and
// module, sorted by rank, folder and name; past `limit` (below 1: 6) they are left over.
HarnessPlan planHarness(const std::vector<std::string>& changed,
                        const std::vector<workspace::Runnable>& runnables, bool full, int limit);

// The paths of a porcelain status whose current content can be hashed.
std::vector<std::string> dirtyPathsOf(std::string_view porcelain);

// What a check's folder holds as git sees it: index entries, status and the content of the dirty
// files, as one SHA-256.
base::Result<std::string> fingerprintOf(const base::Context& ctx, const std::string& ws,
                                        const std::string& folder);

std::string cacheKey(std::string_view fingerprint, std::string_view cmd, std::string_view folder);

// Finished check outcomes for a day, shared by every workspace: the key names content, not a
// workspace, so two worktrees with the same module share results.
class reviewCache {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr auto kMaxAge = std::chrono::hours(24);
  static constexpr size_t kMaxEntries = 256;

  struct Hit {
    int exitCode = 0;
    std::vector<std::string> lines;
    Clock::time_point at;
  };

  explicit reviewCache(std::function<Clock::time_point()> now = Clock::now)
      : now_(std::move(now)) {}

  std::optional<Hit> get(const std::string& key);
  void put(const std::string& key, int exitCode, std::vector<std::string> lines,
           Clock::time_point at);
  Clock::time_point now() const { return now_(); }
  size_t size() const;

 private:
  struct cachedRun {
    int exitCode = 0;
    std::vector<std::string> lines;
    Clock::time_point at;
  };
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, cachedRun, std::less<>> byID_;
};

// The last kHarnessTailLines lines joined by line feeds.
std::string tailOf(const std::vector<std::string>& lines);

}  // namespace runner::review
