#pragma once

// The background backlog: chores queued by the user that the dispatcher runs a few at a time, in
// the order they were queued, as auto-routed worktree runs of background latency, while some run
// slots always stay free for the user's own runs. A ticker looks at the queue; nothing is saved.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "runner/internal/fleet/runs.h"

namespace runner::fleet {

class Dispatcher;

inline constexpr auto kBacklogInterval = std::chrono::seconds(15);
// Queued items, at most; Add past it is refused.
inline constexpr size_t kMaxBacklogQueued = 500;
// Ended items kept for the listing; older ones go.
inline constexpr size_t kBacklogEndedKept = 200;

struct BacklogItem {
  std::string id;
  std::string repoId;
  Scope scope;
  std::string taskClass;
  std::string status;
  std::string runId;
  std::string hold;
  std::string error;
  base::SysTime createdAt{};
  base::SysTime updatedAt{};

  base::json::Value toJSON() const;
};

struct BacklogState {
  bool paused = false;
  int64_t maxParallel = 0;
  int64_t reserve = 0;
  std::vector<BacklogItem> items;

  base::json::Value toJSON() const;
};

// What the backlog uses of the dispatcher.
struct BacklogDispatch {
  std::function<base::Result<Run>(const base::Context&, RunRequest)> start;
  // The run and whether the registry knows it.
  std::function<std::pair<Run, bool>(const std::string&)> lookup;
  int64_t slots = 0;
};
BacklogDispatch dispatchOf(std::shared_ptr<Dispatcher> disp);

// Waits for the next tick: false once the context has ended.
using BacklogTicker = std::function<bool(const base::Context&)>;
// A tick every `interval`, the first one interval after the start.
BacklogTicker everyInterval(base::Duration interval);

class Backlog {
 public:
  // `maxParallel` below 1 counts as 1, `reserve` below 0 as 0.
  Backlog(BacklogDispatch disp, int64_t maxParallel, int64_t reserve,
          BacklogTicker ticker = everyInterval(kBacklogInterval));
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // Queues a task for the next tick; input errors for a blank instruction, a bad workspace id or
  // a backlog that already holds kMaxBacklogQueued queued items.
  base::Result<BacklogItem> Add(const std::string& repoId, const std::string& taskClass,
                                Scope scope);
  // Only queued items can go, and not one whose run is being started.
  base::Status Remove(const std::string& id);
  // Stops new starts only; running tasks are still followed.
  void setPaused(bool paused);
  BacklogState State() const;
  // Items still queued: a term of the busy figure.
  int64_t queuedCount() const;

  // Ticks until the context ends.
  void Sweep(const base::Context& ctx);
  // Follows the running tasks, then starts queued ones while the limit allows.
  void Tick(const base::Context& ctx);
  void reconcile();
  // True when a task was started.
  bool startNext(const base::Context& ctx);
  // The most backlog tasks running at once: min(maxParallel, slots - reserve).
  int64_t limit() const;

 private:
  static base::SysTime now() { return std::chrono::system_clock::now(); }

  BacklogDispatch disp_;
  BacklogTicker ticker_;
  const int64_t maxParallel_;
  const int64_t reserve_;

  mutable std::mutex mu_;
  std::vector<BacklogItem> items_;
  // The item whose run Start is making, outside the lock: Remove leaves it alone.
  std::string starting_;
  int64_t seq_ = 0;
  bool paused_ = false;
};

}  // namespace runner::fleet
