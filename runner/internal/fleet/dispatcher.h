#pragma once

// The dispatcher turns run requests into agent runs: Start checks a request, settles isolation
// and driver (routing "auto" through the provider router), registers the run as queued and
// answers at once; one worker per slot then takes the queued runs in order, prepares the folder (a
// worktree of its own, a room participant's worktree, the workspace itself, or a worktree mounted
// into a container), runs the driver, feeds its lines into the registry, records usage and provider
// health, commits a kept worktree, posts the result to the run's orchestrator task and sets the
// final status.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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

// Runs waiting for a slot, at most; past it Start refuses with kQueueFull and queues nothing.
inline constexpr size_t kMaxQueuedRuns = 256;
inline const base::ErrorKind kQueueFull{"run queue full"};

class Dispatcher {
 public:
  // A slot count below 1 counts as 1. `makeThread` makes the workers' threads (tests give one
  // that fails); none: std::jthread's constructor.
  Dispatcher(std::shared_ptr<const workspace::Manager> mgr, resultPoster poster,
             DriverTable drivers, int64_t slots, base::TaskSet::ThreadMaker makeThread = nullptr);
  // close.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Cancels the queued runs and the running ones and waits for the workers; a later Start
  // registers its run as cancelled.
  void close();

  // Set once after construction, before the first Start.
  void setLedger(std::shared_ptr<broker::Ledger> ledger) { ledger_ = std::move(ledger); }
  void setCapacity(std::shared_ptr<broker::Capacity> capacity) { capacity_ = std::move(capacity); }
  void setRouter(std::shared_ptr<broker::Router> router) { router_ = std::move(router); }
  void setSnapshots(SnapshotSource snapshots) { snapshots_ = std::move(snapshots); }
  // What the commits of kept worktrees are made with; the server that serves these runs hands its
  // own over while runs may already be going.
  void setGitAuth(gitops::GitAuth auth);

  // The registered run (status "queued"), or an input error. The context serves the routing
  // snapshots; its end never reaches the run. A full queue gives kQueueFull and registers
  // nothing. When no worker is left to take the run because no thread could be made, the run
  // ends "failed" and the error is given.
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
  int totalSlots() const { return slots_; }
  // Worker threads now going; at most the slot count.
  int workers() const;
  // Router and snapshot source are both there.
  bool canAutoRoute() const { return router_ != nullptr && static_cast<bool>(snapshots_); }

  runRegistry& registry() { return reg_; }
  const runRegistry& registry() const { return reg_; }
  const workspace::Manager& manager() const { return *mgr_; }
  // The key rails' settings and home folder: the manager's.
  vemcode::Access facade() const { return {mgr_->Env, mgr_->Home}; }
  bool hasDriver(std::string_view name) const { return drivers_.contains(name); }

 private:
  struct queuedRun {
    std::string id;
    RunRequest req;
    base::Context life;
  };
  void work();
  void execute(const std::string& id, const RunRequest& req, const base::Context& life,
               const base::Context& runCtx);
  void recordUsage(const std::string& id, base::SysTime start, base::SysTime finish,
                   const RunRequest& req, std::string_view outcome);
  void reportCapacity(const std::string& driver, std::string_view outcome, const ResultMap* result,
                      const base::Error* driverErr);
  gitops::GitAuth gitAuth() const;
  // Once per workspace, before its first run here.
  void countPastEarlierRuns(const base::Context& ctx, const std::string& repoId,
                            const std::string& wsDir);

  std::shared_ptr<const workspace::Manager> mgr_;
  resultPoster poster_;
  DriverTable drivers_;
  const int slots_;
  runRegistry reg_;
  std::shared_ptr<broker::Ledger> ledger_;
  std::shared_ptr<broker::Capacity> capacity_;
  std::shared_ptr<broker::Router> router_;
  SnapshotSource snapshots_;
  mutable std::mutex gitAuthMu_;
  gitops::GitAuth gitAuth_;
  wake::Awake awake_;
  // Guards the queue, the worker count and the running runs' cancel functions together, so a
  // run is always either queued or running with its cancel function at hand.
  mutable std::mutex mu_;
  std::deque<queuedRun> queue_;
  int workers_ = 0;
  bool closing_ = false;
  std::map<std::string, base::CancelFunc> running_;
  std::mutex seenMu_;
  std::set<std::string> seenRepos_;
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
