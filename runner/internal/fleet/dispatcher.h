#pragma once

// The dispatcher turns run requests into agent runs: Start checks a request, settles isolation
// and driver (routing "auto" through the provider router), registers the run as queued and
// answers at once; a task per run then waits for a slot, prepares the run's folder (a worktree
// of its own, a room participant's worktree, the workspace itself, or a worktree mounted into a
// container), runs the driver, feeds its lines into the registry, records usage and provider
// health, commits a kept worktree, posts the result to the run's orchestrator task and sets the
// final status.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_set.h"
#include "base/timefmt.h"
#include "runner/internal/broker/capacity.h"
#include "runner/internal/broker/ledger.h"
#include "runner/internal/broker/router.h"
#include "runner/internal/broker/snapshot.h"
#include "runner/internal/fleet/drivers.h"
#include "runner/internal/fleet/runs.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/wake/awake.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::fleet {

// Receives the result map of a run that carries an orchestrator task.
using resultPoster = std::function<base::Status(const base::Context& ctx, const std::string& taskId,
                                                const ResultMap&)>;
// The provider snapshots the router scores.
using SnapshotSource =
    std::function<std::vector<broker::ProviderSnapshot>(const base::Context& ctx)>;

// Run slots handed out in the order the runs were queued; a queued run can be taken out.
class slotQueue {
 public:
  explicit slotQueue(int slots) : total_(slots), free_(slots) {}
  // Puts the run at the end of the queue.
  void enqueue(const std::string& id);
  // Waits until the run is first and a slot is free, and takes it; false when the run was taken
  // out of the queue or the queue closed.
  bool wait(const std::string& id);
  // Takes a waiting run out; false when it is not waiting.
  bool remove(const std::string& id);
  void release();
  // Every waiting run and every later one gets false.
  void close();
  int total() const { return total_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const int total_;
  int free_;
  std::deque<std::string> waiting_;
  std::set<std::string> removed_;
  bool closed_ = false;
};

class Dispatcher {
 public:
  // A slot count below 1 counts as 1. `makeThread` makes the runs' threads (tests give one that
  // fails); none: std::jthread's constructor.
  Dispatcher(std::shared_ptr<const workspace::Manager> mgr, resultPoster poster,
             DriverTable drivers, int64_t slots, base::TaskSet::ThreadMaker makeThread = nullptr);
  // Ends every run still going and waits for their tasks.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Set once after construction, before the first Start.
  void setLedger(std::shared_ptr<broker::Ledger> ledger) { ledger_ = std::move(ledger); }
  void setCapacity(std::shared_ptr<broker::Capacity> capacity) { capacity_ = std::move(capacity); }
  void setRouter(std::shared_ptr<broker::Router> router) { router_ = std::move(router); }
  void setSnapshots(SnapshotSource snapshots) { snapshots_ = std::move(snapshots); }
  // What the commits of kept worktrees are made with; the server that serves these runs hands its
  // own over while runs may already be going.
  void setGitAuth(gitops::GitAuth auth);

  // The registered run (status "queued"), or an input error. The context serves the routing
  // snapshots; its end never reaches the run. When no thread can be made for it, the run ends
  // "failed" and the error is given.
  base::Result<Run> Start(const base::Context& ctx, RunRequest req);
  // True when a running run was told to stop, or a queued run was taken out of the queue; either
  // ends "cancelled".
  bool Cancel(const std::string& id);
  // Removes the run's worktree; the run and its branch stay.
  base::Status Prune(const base::Context& ctx, const std::string& id);
  // One question through a driver, without a line callback or a model: its `output`, trimmed.
  base::Result<std::string> AskChat(const base::Context& ctx, const std::string& driver,
                                    const std::string& folder, const std::string& prompt);

  // Runs queued or running: a term of the busy figure.
  int64_t activeRuns() const { return reg_.active(); }
  int totalSlots() const { return slots_.total(); }
  // Router and snapshot source are both there.
  bool canAutoRoute() const { return router_ != nullptr && static_cast<bool>(snapshots_); }

  runRegistry& registry() { return reg_; }
  const runRegistry& registry() const { return reg_; }
  const workspace::Manager& manager() const { return *mgr_; }
  bool hasDriver(std::string_view name) const { return drivers_.contains(name); }

 private:
  void execute(const std::string& id, const RunRequest& req, const base::Context& life);
  void recordUsage(const std::string& id, base::SysTime start, base::SysTime finish,
                   const RunRequest& req, std::string_view outcome);
  void reportCapacity(const std::string& driver, std::string_view outcome, const ResultMap* result,
                      const base::Error* driverErr);
  gitops::GitAuth gitAuth() const;

  std::shared_ptr<const workspace::Manager> mgr_;
  resultPoster poster_;
  DriverTable drivers_;
  slotQueue slots_;
  runRegistry reg_;
  std::shared_ptr<broker::Ledger> ledger_;
  std::shared_ptr<broker::Capacity> capacity_;
  std::shared_ptr<broker::Router> router_;
  SnapshotSource snapshots_;
  mutable std::mutex gitAuthMu_;
  gitops::GitAuth gitAuth_;
  wake::Awake awake_;
  // A run's task; stopping one closes the slot queue and cancels its run.
  base::TaskSet tasks_;
};

// The dispatcher with the driver table over these programs: Antigravity, Gemini and Grok follow
// in `more`, each "agy", "gemini" and "grok" when missing or empty.
std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<const workspace::Manager> mgr,
                                          resultPoster poster, std::string claude,
                                          std::string codex, int64_t slots,
                                          const std::vector<std::string>& more = {});

// A result map member as the run's error text: a string as it is, anything else as JSON, an
// absent one empty.
std::string resultText(const ResultMap& result, const char* key);

}  // namespace runner::fleet
