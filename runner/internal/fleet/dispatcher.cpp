#include "runner/internal/fleet/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/broker/observe.h"
#include "runner/internal/gitops/git_author.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/gitops/worktree.h"
#include "runner/internal/workspace/room_worktrees.h"

namespace runner::fleet {

using runner::gitops::AgentAuthor;
using runner::gitops::agentAuthorOf;
using runner::gitops::commitAll;
using runner::gitops::GitAuth;
using runner::gitops::worktreeAdd;
using runner::gitops::worktreeAddDetached;
using runner::gitops::worktreeRemove;
using runner::workspace::Manager;

namespace {

base::SysTime wallClockNow() { return std::chrono::system_clock::now(); }

constexpr std::string_view kCancelledByUser = "cancelled by user";

// A run's task never takes the runner down with it.
void reportRunTask(std::string_view what) {
  if (what.empty()) {
    fmt::print(stderr, "agent run task: unknown exception\n");
  } else {
    fmt::print(stderr, "agent run task: {}\n", what);
  }
}

}  // namespace

std::string resultText(const ResultMap& result, const char* key) {
  auto it = result.find(key);
  if (it == result.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return base::json::encode(*it);
}

// ---- construction ----

Dispatcher::Dispatcher(std::shared_ptr<const Manager> mgr, resultPoster poster, DriverTable drivers,
                       int64_t slots, base::TaskSet::ThreadMaker makeThread)
    : mgr_(std::move(mgr)),
      poster_(std::move(poster)),
      drivers_(std::move(drivers)),
      slots_(static_cast<int>(slots < 1 ? 1 : slots)),
      reg_(nullptr,
           mgr_ && !mgr_->Root.empty() ? base::fs::join(mgr_->Root, workspace::kRunsFolder) : ""),
      tasks_(reportRunTask, std::move(makeThread)) {}

Dispatcher::~Dispatcher() { close(); }

void Dispatcher::close() {
  std::deque<queuedRun> queued;
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    queued.swap(queue_);
    for (const auto& [id, cancel] : running_) {
      reg_.setStatus(id, kRunCancelled, std::string(kCancelledByUser));
      cancels.push_back(cancel);
    }
  }
  for (const auto& q : queued) {
    if (router_) router_->Release(broker::connectionOf(q.req.driver));
    reg_.setStatus(q.id, kRunCancelled, std::string(kCancelledByUser));
  }
  // A running run's driver is killed through its context; its worker then sees the closing and
  // ends.
  for (const auto& cancel : cancels) cancel();
  tasks_.close();
}

int Dispatcher::workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

void Dispatcher::setGitAuth(GitAuth auth) {
  std::lock_guard lock(gitAuthMu_);
  gitAuth_ = std::move(auth);
}

GitAuth Dispatcher::gitAuth() const {
  std::lock_guard lock(gitAuthMu_);
  return gitAuth_;
}

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<const Manager> mgr, resultPoster poster,
                                          std::string claude, std::string codex, int64_t slots,
                                          const std::vector<std::string>& more) {
  DriverPrograms p;
  p.claude = std::move(claude);
  p.codex = std::move(codex);
  if (more.size() > 0 && !more[0].empty()) p.antigravity = more[0];
  if (more.size() > 1 && !more[1].empty()) p.gemini = more[1];
  if (more.size() > 2 && !more[2].empty()) p.grok = more[2];
  if (mgr) p.facade = {mgr->Env, mgr->Home};
  return std::make_shared<Dispatcher>(std::move(mgr), std::move(poster), driverTable(p), slots);
}

// ---- Start ----

base::Result<Run> Dispatcher::Start(const base::Context& ctx, RunRequest req) {
  if (req.repoId.empty()) return base::fail(base::inputErr("repoId is required"));
  if (req.scope.instruction.empty())
    return base::fail(base::inputErr("scope.instruction is required"));
  if (req.isolation.empty()) req.isolation = "worktree";
  if (req.isolation == "container") {
    if (req.driver != "claude-cli" && req.driver != "claude-cli-ro") {
      return base::fail(
          base::inputErr("container isolation knows only 'claude-cli' and 'claude-cli-ro' so far"));
    }
  } else if (req.isolation != "worktree" && req.isolation != "inplace") {
    return base::fail(base::inputErr("isolation must be 'worktree', 'inplace', or 'container'"));
  }
  if (!req.model.empty() && !validModelID(req.model)) {
    return base::fail(
        base::inputErr("model must be a plain model id (letters, digits and . _ : - /)"));
  }

  std::string routeDecisionId;
  if (req.driver == "auto" || (req.driver.empty() && req.route && req.route->mode == "auto")) {
    if (!canAutoRoute())
      return base::fail(base::inputErr("auto routing is not configured on this runner"));
    broker::WorkIntent intent = req.route ? req.route->intent : broker::WorkIntent{};
    auto snaps = snapshots_(ctx);
    auto [decision, st] = router_->Decide(
        intent,
        [this](const std::string& conn) -> std::pair<std::string, bool> {
          return {conn, drivers_.contains(conn)};
        },
        snaps);
    if (!st) return base::fail(base::inputErr(st.error().message()));
    req.driver = decision.selected;
    routeDecisionId = decision.id;
  }
  if (req.driver.empty()) req.driver = "claude-cli";
  if (req.readOnly && req.driver == "claude-cli" && drivers_.contains("claude-cli-ro")) {
    req.driver = "claude-cli-ro";
  }
  // Only the read-only driver and the chat drivers keep the folder they asked for; any other
  // read-only run works in a worktree that is thrown away afterwards.
  if (req.readOnly && !req.driver.ends_with("-chat") && !req.driver.ends_with("-ro")) {
    req.isolation = "worktree";
    req.disposeWorktree = true;
  }
  if (!drivers_.contains(req.driver))
    return base::fail(base::inputErr("unknown driver: " + req.driver));
  auto wsDir = mgr_->dir(req.repoId);
  if (!wsDir) return base::fail(wsDir.error());
  if (!req.room && (req.isolation == "worktree" || req.isolation == "container")) {
    countPastEarlierRuns(ctx, req.repoId, *wsDir);
  }

  Run r;
  r.repoId = req.repoId;
  r.scope = req.scope;
  r.isolation = req.isolation;
  r.driver = req.driver;
  r.taskId = req.taskId;
  r.variantOf = req.variantOf;
  r.routeDecisionId = routeDecisionId;
  r.node = req.node;
  const std::string conn = broker::connectionOf(req.driver);
  Run run;
  bool startWorker = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kMaxQueuedRuns) {
      return base::fail(base::errorf(kQueueFull,
                                     "{} agent runs are already waiting for a slot; try again "
                                     "when one of them has started",
                                     queue_.size()));
    }
    run = reg_.add(std::move(r));
    if (closing_) {
      reg_.setStatus(run.id, kRunCancelled, std::string(kCancelledByUser));
      return run;
    }
    if (router_) router_->Reserve(conn);
    queue_.push_back({run.id, req, base::withoutCancel(ctx)});
    if (workers_ < slots_) {
      ++workers_;
      startWorker = true;
    }
  }
  if (!startWorker) return run;
  auto started = tasks_.start([this](std::stop_token) { work(); });
  if (started) return run;

  // Without this worker the run may still be taken by another one; when none is left, nothing
  // would ever take the queue, so every queued run ends here.
  bool ours = false;
  std::deque<queuedRun> stranded;
  {
    std::lock_guard lock(mu_);
    --workers_;
    if (workers_ == 0) stranded.swap(queue_);
  }
  const bool closed = started.error().is(base::kClosed);
  base::Error err = base::wrap(started.error(), "cannot start");
  for (const auto& q : stranded) {
    if (router_) router_->Release(broker::connectionOf(q.req.driver));
    if (q.id == run.id) ours = true;
    if (closed) {
      reg_.setStatus(q.id, kRunCancelled, std::string(kCancelledByUser));
    } else {
      reg_.setStatus(q.id, kRunFailed, err.message());
    }
  }
  if (!ours || closed) return run;
  return base::fail(std::move(err));
}

void Dispatcher::countPastEarlierRuns(const base::Context& ctx, const std::string& repoId,
                                      const std::string& wsDir) {
  {
    std::lock_guard lock(seenMu_);
    if (!seenRepos_.insert(repoId).second) return;
  }
  // A runner before this one left its runs' folders and "fh/run/run-N" branches behind; a new
  // run under one of their ids could make neither.
  int64_t last = 0;
  auto note = [&](std::string_view name) {
    if (auto n = runNumber(name)) last = std::max(last, *n);
  };
  if (auto entries =
          base::fs::readDir(base::fs::join(mgr_->Root, workspace::kWorktreesFolder, repoId))) {
    for (const auto& e : *entries) note(e.name);
  }
  if (auto refs =
          gitops::gitOut(ctx, wsDir, gitops::kGitShort,
                         {"for-each-ref", "--format=%(refname:lstrip=4)", "refs/heads/fh/run/"})) {
    for (const auto& line : base::split(*refs, '\n')) note(base::trimView(line));
  }
  reg_.countPast(last);
}

// ---- workers ----

void Dispatcher::work() {
  for (;;) {
    queuedRun next;
    base::Context runCtx;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || closing_) {
        --workers_;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      // Running and cancellable in the same step: Cancel and the destructor find the run either
      // in the queue or here.
      auto [c, cancel] = base::withCancel(next.life);
      runCtx = std::move(c);
      running_[next.id] = cancel;
      reg_.setCancel(next.id, cancel);
      reg_.setStatus(next.id, kRunRunning, "");
    }
    try {
      execute(next.id, next.req, next.life, runCtx);
    } catch (const std::exception& e) {
      reg_.setStatus(next.id, kRunFailed, e.what());
      reportRunTask(e.what());
    } catch (...) {
      reg_.setStatus(next.id, kRunFailed, "unknown exception");
      reportRunTask("");
    }
    base::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(next.id);
      if (it != running_.end()) {
        cancel = std::move(it->second);
        running_.erase(it);
      }
    }
    if (cancel) cancel();
  }
}

// ---- execute ----

void Dispatcher::execute(const std::string& id, const RunRequest& req, const base::Context& life,
                         const base::Context& runCtx) {
  const std::string conn = broker::connectionOf(req.driver);
  awake_.Acquire();
  const std::string wsDir = *mgr_->dir(req.repoId);
  std::string thrownAway;
  // Undone on every way out, in this order.
  struct undo {
    Dispatcher& d;
    const std::string& wsDir;
    const std::string& thrownAway;
    const base::Context& life;
    const std::string& conn;
    ~undo() {
      if (!thrownAway.empty()) (void)worktreeRemove(life, wsDir, thrownAway, true);
      if (d.router_) d.router_->Release(conn);
      d.awake_.Release();
    }
  } undoAll{*this, wsDir, thrownAway, life, conn};

  std::string folder = wsDir;
  std::string branch;
  bool kept = false;
  if (req.room && req.isolation == "worktree") {
    auto wt = mgr_->EnsureRoomWorktree(runCtx, req.repoId, req.room->topic, req.room->participant);
    if (!wt) {
      reg_.setStatus(id, kRunFailed, "room worktree: " + wt.error().message());
      return;
    }
    folder = wt->path;
    branch = wt->branch;
    kept = true;
    reg_.setMeta(id, branch, folder);
  } else if (req.isolation == "worktree" || req.isolation == "container") {
    folder = base::fs::join(mgr_->Root, workspace::kWorktreesFolder, req.repoId, id);
    base::Status added;
    if (req.disposeWorktree) {
      added = worktreeAddDetached(runCtx, wsDir, folder);
      if (added) thrownAway = folder;
    } else {
      branch = req.branch.empty() ? "fh/run/" + id : req.branch;
      added = worktreeAdd(runCtx, wsDir, folder, branch);
      kept = req.isolation == "worktree";
    }
    if (!added) {
      reg_.setStatus(id, kRunFailed, "worktree add: " + added.error().message());
      return;
    }
    reg_.setMeta(id, branch, folder);
  }

  const std::string prompt = promptFor(req.driver, req.scope);
  const base::SysTime start = wallClockNow();
  runDriver driver = req.isolation == "container"
                         ? boxedClaudeDriver(req.driver == "claude-cli-ro",
                                             mgr_->Env.getOr("BOX_IMAGE", kDefaultBoxImage))
                         : drivers_.at(req.driver);
  base::Result<ResultMap> result = driver(
      runCtx, folder, prompt, [this, &id](const std::string& line) { reg_.appendEvent(id, line); },
      req.model);
  const bool failed = !result || (result->contains("status") && (*result)["status"] == "failed");
  const std::string_view outcome = failed ? kRunFailed : kRunSucceeded;
  const base::SysTime finish = wallClockNow();

  recordUsage(id, start, finish, req, outcome);
  reportCapacity(req.driver, outcome, result ? &*result : nullptr,
                 result ? nullptr : &result.error());

  // A run cancelled meanwhile keeps "cancelled": the registry never replaces a final status.
  if (!result) {
    reg_.setStatus(id, kRunFailed, result.error().message());
    return;
  }
  ResultMap res = std::move(*result);
  if (kept) {
    // Committed whatever the outcome, also after a cancel, so the work stays reviewable.
    AgentAuthor author = agentAuthorOf(req.driver, req.model);
    if (auto c = commitAll(life, gitAuth(), folder, "fh run " + id, {}, false, author.name,
                           author.email)) {
      res["commit"] = *c;
    } else {
      fmt::print(stderr, "agent run {}: commit of the worktree: {}\n", id, c.error().message());
    }
    res["branch"] = branch;
    res["worktree"] = folder;
  }
  if (!req.taskId.empty() && poster_) {
    if (auto st = poster_(runCtx, req.taskId, res); !st) {
      reg_.setStatus(id, kRunFailed, "post result: " + st.error().message());
      return;
    }
  }
  if (res.contains("status") && res["status"] == "failed") {
    reg_.setStatus(id, kRunFailed, resultText(res, "error"));
  } else {
    reg_.setStatus(id, kRunSucceeded, "");
  }
}

void Dispatcher::recordUsage(const std::string& id, base::SysTime start, base::SysTime finish,
                             const RunRequest& req, std::string_view outcome) {
  broker::Observation obs = broker::Observe(req.driver, reg_.events(id));
  broker::UsageEvent e;
  e.id =
      id + "@" +
      std::to_string(
          std::chrono::duration_cast<std::chrono::nanoseconds>(finish.time_since_epoch()).count());
  e.runId = id;
  e.connectionId = req.driver;
  e.provider = obs.provider;
  e.model = obs.model;
  e.inputTokens = obs.inputTokens;
  e.outputTokens = obs.outputTokens;
  e.cachedInputTokens = obs.cachedInputTokens;
  e.source = obs.source;
  e.confidence = obs.confidence;
  e.surface = "headless_cli";
  e.repoId = req.repoId;
  e.startedAt = start;
  e.finishedAt = finish;
  e.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(finish - start).count();
  e.resultStatus = std::string(outcome);
  if (obs.costUsd) {
    e.equivalentApiCostUsd = obs.costUsd;
    e.costBasis = "cli_reported";
  }
  reg_.setUsage(id, req.driver, obs.model, obs.inputTokens, obs.outputTokens, obs.cachedInputTokens,
                e.durationMs, obs.source);
  if (ledger_) {
    if (auto st = ledger_->Append(e); !st) {
      fmt::print(stderr, "agent run {}: usage ledger: {}\n", id, st.error().message());
    }
  }
}

void Dispatcher::reportCapacity(const std::string& driver, std::string_view outcome,
                                const ResultMap* result, const base::Error* driverErr) {
  if (!capacity_) return;
  std::string conn = broker::connectionOf(driver);
  if (outcome == kRunSucceeded) {
    capacity_->ReportSuccess(conn);
    return;
  }
  std::string text = driverErr ? driverErr->message() : result ? resultText(*result, "error") : "";
  capacity_->ReportFailure(conn, text);
}

// ---- Cancel, Prune, AskChat ----

bool Dispatcher::Cancel(const std::string& id) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto q =
        std::find_if(queue_.begin(), queue_.end(), [&](const queuedRun& r) { return r.id == id; });
    if (q != queue_.end()) {
      const std::string conn = broker::connectionOf(q->req.driver);
      queue_.erase(q);
      if (router_) router_->Release(conn);
      reg_.setStatus(id, kRunCancelled, std::string(kCancelledByUser));
      return true;
    }
    auto it = running_.find(id);
    if (it == running_.end() || reg_.get(id).first.status != kRunRunning) return false;
    cancel = it->second;
    // Before the cancel, so the failure the driver then reports cannot take the run's end.
    reg_.setStatus(id, kRunCancelled, std::string(kCancelledByUser));
  }
  // Outside the lock: the cancel wakes the run's worker.
  cancel();
  return true;
}

base::Status Dispatcher::Prune(const base::Context& ctx, const std::string& id) {
  auto [run, found] = reg_.get(id);
  if (!found) return base::fail(base::inputErr("run not found"));
  if (run.worktreePath.empty()) return {};
  auto wsDir = mgr_->dir(run.repoId);
  if (!wsDir) return base::fail(wsDir.error());
  return worktreeRemove(ctx, *wsDir, run.worktreePath, true);
}

base::Result<std::string> Dispatcher::AskChat(const base::Context& ctx, const std::string& driver,
                                              const std::string& folder,
                                              const std::string& prompt) {
  auto it = drivers_.find(driver);
  if (it == drivers_.end()) {
    return base::fail(base::errorf("no chat driver {} on this machine", base::quote(driver)));
  }
  auto r = it->second(ctx, folder, prompt, nullptr, "");
  if (!r) return base::fail(r.error());
  if (auto out = r->find("output"); out != r->end() && out->is_string()) {
    std::string text = base::trim(out->get<std::string>());
    if (!text.empty()) return text;
  }
  std::string status = resultText(*r, "status");
  if (status.empty() || status == kRunSucceeded) {
    return base::fail(base::errorf("{} said nothing", driver));
  }
  return base::fail(base::errorf("{} answered with status {}", driver, base::quote(status)));
}

}  // namespace runner::fleet
