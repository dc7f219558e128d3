#pragma once

// Agent runs: what a caller asks for (RunRequest), what the runner records (Run), and the
// in-memory registry of the runs going and those that ended lately, with each run's latest output
// lines, the wake-ups of those who follow it and its cancel function. Only the output goes to
// disk, a file per run; ids continue past those an earlier runner left behind (countPast).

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
#include "base/output_log.h"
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
// An ended run's lines are read back from its file: memory keeps only its newest few, and the
// ended runs all together no more than the budget, the windows of the runs that ended first
// going first. Lines no file holds (a registry without an output folder, lines past the cap)
// are kept as a running run keeps them: there is nowhere else to read them from.
inline constexpr size_t kEndedRunLinesKept = 256;
inline constexpr size_t kEndedRunWindowBytes = size_t(64) << 10;
inline constexpr size_t kEndedRunsMemoryBudget = size_t(4) << 20;
// Each run's whole output also goes to a file of its own, up to this many bytes; a follower that
// fell behind the kept lines is replayed from there. Past it a notice is the last line followers
// get.
inline constexpr int64_t kRunOutputCap = int64_t(256) << 20;
// How many lines one read from a run's file hands back.
inline constexpr size_t kRunReplayLines = base::OutputLog::kReplayLines;

// One line of a run's output, shared as it was printed.
using RunLine = base::OutputLine;
// Part of a run's output. Lines are numbered from 0 over everything the run printed.
using RunLines = base::OutputLines;

class runRegistry {
 public:
  using Clock = std::function<base::SysTime()>;
  // Without a clock: the system's. With `outputDir`, each run's output is kept whole in a file
  // there ("<id>.log", up to `outputCap` bytes); the files of an earlier runner are taken as its
  // runs (ids go on past theirs) and removed.
  explicit runRegistry(Clock clock = nullptr, std::string outputDir = {},
                       int64_t outputCap = kRunOutputCap);
  ~runRegistry();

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
  // The newest kRunLinesKept lines, read back from the run's file where memory no longer holds
  // them.
  std::vector<std::string> events(const std::string& id) const;
  // The lines numbered `since` and later that followers get: the kept ones, or, for a follower
  // behind them, the next part from the run's file. A follower copies only what it has not seen.
  // Once the output reached its cap, the notice that says so is the last of them.
  RunLines linesFrom(const std::string& id, int64_t since) const;
  // The follower's channel and the function that ends the following; calling it again does
  // nothing.
  std::pair<std::shared_ptr<wakeChannel>, std::function<void()>> subscribe(const std::string& id);
  // `notice` runs at each change of the run (a line, a status), under the registry's lock: it
  // only passes the word on. Answers the function that ends the watch; calling it again does
  // nothing.
  std::function<void()> watch(const std::string& id, std::function<void()> notice);
  void setCancel(const std::string& id, std::function<void()> cancel);
  // Calls the stored function outside the lock, since cancelling wakes the run's own task,
  // which then writes here; false when none is stored.
  bool invokeCancel(const std::string& id);
  // Runs that are queued or running.
  int64_t active() const;
  // How many of the run's newest lines memory holds; 0 for an id the registry does not hold.
  size_t linesHeld(const std::string& id) const;
  // What the windows of the ended runs take in memory, near enough: kept within
  // kEndedRunsMemoryBudget.
  size_t endedBytesHeld() const;

 private:
  struct entry {
    Run run;
    int64_t seq = 0;
    std::shared_ptr<base::OutputLog> out;
    std::function<void()> cancel;
  };
  // Under mu_.
  void wakeLocked(const std::string& id);
  void forgetOldLocked(base::SysTime now);
  // Shrinks the window of the run that just ended, then those of the runs that ended first
  // until the ended runs fit the budget.
  void settleEndedLocked(const std::string& id);

  base::SysTime now() const;

  Clock clock_;
  std::string outputDir_;
  const int64_t outputCap_;
  mutable std::mutex mu_;
  std::map<std::string, entry> runs_;
  // Ids by registration order.
  std::map<int64_t, std::string> order_;
  // Ended runs by the time they ended, oldest first.
  std::deque<std::pair<base::SysTime, std::string>> ended_;
  std::map<std::string, std::map<uint64_t, std::function<void()>>> subs_;
  uint64_t nextWatch_ = 1;
  int64_t seq_ = 0;
};

}  // namespace runner::fleet
