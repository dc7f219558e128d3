#pragma once

// Agent runs: what a caller asks for (RunRequest), what the runner records (Run), and the
// in-memory registry of the runs going and those that ended lately, with each run's latest output
// lines, the wake-ups of those who follow it and its cancel function. Nothing of it is written to
// disk; ids continue past those an earlier runner left behind (countPast).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/timefmt.h"
#include "runner/internal/broker/ledger.h"
#include "runner/internal/broker/router.h"

namespace runner::fleet {

inline constexpr std::string_view kRunQueued = "queued";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunSucceeded = "succeeded";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunCancelled = "cancelled";

// "succeeded", "failed" and "cancelled".
bool finalRunStatus(std::string_view status);

struct Scope {
  std::vector<std::string> blockIds;
  std::vector<std::string> paths;
  std::string instruction;
  base::json::Value toJSON() const;
};

struct RouteSpec {
  std::string mode;
  broker::WorkIntent intent;
  base::json::Value toJSON() const;
};

struct RunNode {
  std::string parentRunId;
  int64_t depth = 0;
  base::json::Value toJSON() const;
};

struct RunRoom {
  std::string topic;
  std::string participant;
  base::json::Value toJSON() const;
};

struct RunRequest {
  std::string repoId;
  Scope scope;
  std::string isolation;
  std::string driver;
  bool readOnly = false;
  std::string model;
  std::optional<RouteSpec> route;
  std::string branch;
  std::string taskId;
  std::string variantOf;
  std::optional<RunNode> node;
  std::optional<RunRoom> room;
  // Never read from or written to JSON: set by Start for a read-only run that works in a
  // throw-away worktree.
  bool disposeWorktree = false;

  base::json::Value toJSON() const;
  // Members it does not define are ignored; a member of the wrong type is an error.
  static base::Result<RunRequest> fromJSON(const base::json::Value& v);
};

struct Run {
  std::string id;
  std::string orgId;
  std::string repoId;
  Scope scope;
  std::string isolation;
  std::string driver;
  std::string branch;
  std::string worktreePath;
  std::string taskId;
  std::string variantOf;
  std::string status;
  std::string error;
  base::SysTime createdAt{};
  base::SysTime updatedAt{};
  std::string connectionId;
  std::optional<broker::UsageSummary> usage;
  std::string routeDecisionId;
  std::optional<RunNode> node;

  base::json::Value toJSON() const;
};

// N of a name "run-N" (a run id, its worktree folder or branch leaf); none for any other name.
std::optional<int64_t> runNumber(std::string_view name);

// A run time as the run records write it: RFC 3339 in UTC with up to nine fraction digits.
std::string runTime(base::SysTime t);

// A follower's wake-up: room for one signal, filled without waiting.
using wakeChannel = base::BoundedQueue<bool>;

// A runner stays up for weeks: it keeps only the latest ended runs, and each run's latest lines.
inline constexpr size_t kEndedRunsKept = 200;
inline constexpr std::chrono::hours kEndedRunsKeptFor{24};
inline constexpr size_t kRunLinesKept = 10000;

// One line of a run's output, shared as it was printed: a follower's copy costs no allocation.
using RunLine = std::shared_ptr<const std::string>;

// Part of a run's output. Lines are numbered from 0 over everything the run printed.
struct RunLines {
  // The lines numbered `first` to `next` - 1.
  std::vector<RunLine> lines;
  int64_t first = 0;
  // How many lines the run printed so far.
  int64_t next = 0;
  // Lines dropped from the front to keep the last kRunLinesKept.
  int64_t dropped = 0;
};

class runRegistry {
 public:
  using Clock = std::function<base::SysTime()>;
  // Without a clock: the system's.
  explicit runRegistry(Clock clock = nullptr);

  // Gives the run the next id, "queued" and the current time; answers a copy. Ended runs past the
  // last kEndedRunsKept, or ended more than kEndedRunsKeptFor ago, are forgotten.
  Run add(Run run);
  // Ids given out from now on are past run-n: names an earlier runner used stay its own.
  void countPast(int64_t n);
  // A copy; an empty run and false for an id the registry does not hold.
  std::pair<Run, bool> get(const std::string& id) const;
  // Copies of every run, in registration order.
  std::vector<Run> list() const;
  // A final status is kept with its error and time; the followers are woken in every case.
  void setStatus(const std::string& id, std::string_view status, const std::string& error);
  void setMeta(const std::string& id, const std::string& branch, const std::string& worktreePath);
  void setUsage(const std::string& id, const std::string& connectionId, const std::string& model,
                std::optional<int64_t> inputTokens, std::optional<int64_t> outputTokens,
                std::optional<int64_t> cachedInputTokens, int64_t durationMs,
                const std::string& source);
  // A line for an id the registry does not hold is dropped.
  void appendEvent(const std::string& id, std::string line);
  // The kept lines.
  std::vector<std::string> events(const std::string& id) const;
  // The kept lines numbered `since` and later: a follower copies only what it has not seen.
  RunLines linesFrom(const std::string& id, int64_t since) const;
  // The follower's channel and the function that ends the following; calling it again does
  // nothing.
  std::pair<std::shared_ptr<wakeChannel>, std::function<void()>> subscribe(const std::string& id);
  void setCancel(const std::string& id, std::function<void()> cancel);
  // Calls the stored function outside the lock, since cancelling wakes the run's own task,
  // which then writes here; false when none is stored.
  bool invokeCancel(const std::string& id);
  // Runs that are queued or running.
  int64_t active() const;

 private:
  struct entry {
    Run run;
    int64_t seq = 0;
    std::deque<RunLine> lines;
    int64_t dropped = 0;
    std::function<void()> cancel;
  };
  void wakeLocked(const std::string& id);
  void forgetOldLocked(base::SysTime now);

  base::SysTime now() const;

  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, entry> runs_;
  // Ids by registration order.
  std::map<int64_t, std::string> order_;
  // Ended runs by the time they ended, oldest first.
  std::deque<std::pair<base::SysTime, std::string>> ended_;
  std::map<std::string, std::set<std::shared_ptr<wakeChannel>>> subs_;
  int64_t seq_ = 0;
};

}  // namespace runner::fleet
