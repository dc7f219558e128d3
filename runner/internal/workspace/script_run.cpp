#include "runner/internal/workspace/script_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <utility>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/proc/process.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "runner/internal/platform/platform.h"
#include "runner/internal/runnerenv/runnerenv.h"
#include "runner/internal/workspace/exec.h"

namespace runner::workspace {
namespace {

// Once the process has ended or been killed, pipes still held by descendants that left its group
// get this long.
constexpr auto kScriptRunWaitDelay = std::chrono::seconds(5);

}  // namespace

base::json::Value ScriptRun::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["id"] = id;
  v["name"] = name;
  v["cmd"] = cmd;
  if (!cwd.empty()) v["cwd"] = cwd;
  v["status"] = status;
  v["exitCode"] = exitCode;
  v["startedAt"] = startedAt;
  if (endedAt != 0) v["endedAt"] = endedAt;
  v["lines"] = lines;
  return v;
}

std::string newScriptRunID() {
  if (auto hex = base::randomHex(9)) return "run-" + *hex;
  using namespace std::chrono;
  return fmt::format("run-{}",
                     duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

// ---- one run ----

scriptRunState::scriptRunState(ScriptRun meta)
    : meta_(std::move(meta)), out_(std::make_shared<base::OutputLog>(kScriptRunKeepLines, "", 0)) {}

scriptRunState::~scriptRunState() { out_->remove(); }

void scriptRunState::keepOutputIn(const std::string& path, int64_t cap) {
  std::lock_guard l(mu_);
  if (out_->count() > 0) return;
  out_ = std::make_shared<base::OutputLog>(kScriptRunKeepLines, path, cap);
}

struct scriptRunState::waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  void fire() {
    {
      std::lock_guard l(mu);
      fired = true;
    }
    cv.notify_all();
  }
};

void scriptRunState::wakeLocked() {
  for (auto& w : waiters_) w->fire();
  waiters_.clear();
  for (const auto& [key, notice] : watchers_) notice();
}

std::function<void()> scriptRunState::watch(std::function<void()> notice) {
  uint64_t key;
  {
    std::lock_guard l(mu_);
    key = nextWatch_++;
    watchers_.emplace(key, std::move(notice));
  }
  return [this, key] {
    std::function<void()> gone;
    std::lock_guard l(mu_);
    if (auto it = watchers_.find(key); it != watchers_.end()) {
      // What the notice holds goes after the lock is left.
      gone = std::move(it->second);
      watchers_.erase(it);
    }
  };
}

bool scriptRunState::finished() const {
  std::lock_guard l(mu_);
  return done_;
}

base::json::Value scriptProc::toJSON() const {
  base::json::Value v = run.toJSON();
  if (pgid > 0) v["pgid"] = pgid;
  v["rssKb"] = rssKb;
  v["cpu"] = cpu;
  v["procs"] = procs;
  return v;
}

std::optional<scriptProc> scriptRunState::liveProc() const {
  std::lock_guard l(mu_);
  if (done_ || pgid_ <= 0) return std::nullopt;
  return scriptProc{meta_, pgid_};
}

ScriptRun scriptRunState::snapshot() const {
  std::lock_guard l(mu_);
  return meta_;
}

void scriptRunState::append(std::string line) {
  std::lock_guard l(mu_);
  out_->append(std::move(line));
  meta_.lines = out_->count();
  wakeLocked();
}

ScriptRunLines scriptRunState::since(int64_t from) const {
  std::shared_ptr<base::OutputLog> out;
  ScriptRunLines got;
  {
    std::lock_guard l(mu_);
    got.done = done_;
    out = out_;
  }
  for (const auto& line : out->window(from, &got.next)) got.lines.push_back(*line);
  return got;
}

base::OutputLines scriptRunState::follow(int64_t from) const {
  std::shared_ptr<base::OutputLog> out;
  {
    std::lock_guard l(mu_);
    out = out_;
  }
  return out->from(from);
}

void scriptRunState::wait(const base::Context& ctx, int64_t from) {
  auto w = std::make_shared<waiter>();
  {
    std::lock_guard l(mu_);
    if (done_ || out_->count() > from) return;
    waiters_.push_back(w);
  }
  auto reg = ctx.onCancel([w] { w->fire(); });
  std::unique_lock l(w->mu);
  w->cv.wait(l, [&w] { return w->fired; });
}

void scriptRunState::finish(const std::string& status, int exitCode) {
  std::lock_guard l(mu_);
  if (done_) return;
  meta_.status = status;
  meta_.exitCode = exitCode;
  meta_.endedAt = base::nowMillis();
  done_ = true;
  out_->close();
  wakeLocked();
}

ScriptRun scriptRunState::cancel() {
  pid_t pgid = 0;
  base::CancelFunc stop;
  {
    std::lock_guard l(mu_);
    if (done_) return meta_;
    meta_.status = "cancelled";
    pgid = pgid_;
    stop = cancel_;
  }
  if (pgid > 0) (void)platform::killGroup(pgid);
  if (stop) stop();
  return snapshot();
}

void runScript(const std::shared_ptr<scriptRunState>& st, const RunFolder& dir,
               const std::string& cmdLine, std::optional<std::vector<std::string>> env,
               base::Duration limit) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), limit);
  struct Cancel {
    base::CancelFunc& cancel;
    ~Cancel() { cancel(); }
  } cancelGuard{cancel};
  bool cancelledEarly = false;
  {
    std::lock_guard l(st->mu_);
    st->cancel_ = cancel;
    cancelledEarly = st->meta_.status == "cancelled";
  }
  // Cancelled before the task got here: nothing was there to end, so nothing is started.
  if (cancelledEarly) {
    st->finish("cancelled", -1);
    return;
  }

  // Held until the process has started: its working folder is entered through this descriptor.
  auto folder = base::fs::openRoot(dir.root);
  if (folder) folder = base::fs::openBeneath(folder->get(), dir.rel, O_PATH | O_DIRECTORY);
  if (!folder) {
    st->append("run: " + folder.error().message());
    st->finish(st->snapshot().status == "cancelled" ? "cancelled" : "failed", -1);
    return;
  }
  platform::ShellCommand shell = platform::Shell(cmdLine);
  base::proc::Command c;
  c.argv.push_back(shell.program);
  for (auto& a : shell.args) c.argv.push_back(a);
  c.dir = folder->procPath();
  // The command is the repository's, so it never sees the runner's credentials.
  c.env = env ? std::move(*env) : runnerenv::Environ();
  c.stdinMode = base::proc::Stdin::kNone;
  c.stdoutMode = base::proc::Output::kLines;
  c.combineOutput = true;
  c.waitDelay = kScriptRunWaitDelay;
  // The run is the shell: what it leaves running in the background ends with it.
  c.endGroupAtExit = true;
  c.onStdout = [st](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    st->append(std::string(line));
  };

  auto proc = base::proc::Process::start(ctx, std::move(c));
  if (!proc) {
    st->append("run: " + proc.error().message());
    // A cancel that came while starting ended the context the start was bound to.
    st->finish(st->snapshot().status == "cancelled" ? "cancelled" : "failed", -1);
    return;
  }
  {
    std::lock_guard l(st->mu_);
    st->pgid_ = (*proc)->pgid();
  }

  int code = 0;
  const auto& outcome = (*proc)->wait();
  if (!outcome.ok()) {
    // Output still held open past the shell's end does not change what the shell answered.
    if (outcome.status.error().is(base::proc::kExitError) ||
        outcome.status.error().is(base::proc::kWaitDelay)) {
      code = outcome.exitCode();
    } else {
      st->append("run: " + outcome.status.error().message());
      code = -1;
    }
  }
  proc->reset();
  {
    std::lock_guard l(st->mu_);
    // The group is gone; a later cancel must not signal a recycled id.
    st->pgid_ = 0;
  }
  if (st->snapshot().status == "cancelled") {
    st->finish("cancelled", code);
  } else if (code != 0) {
    st->finish("failed", code);
  } else {
    st->finish("succeeded", 0);
  }
}

// ---- the registry ----

ScriptRuns::ScriptRuns(std::string outputDir, int64_t outputCap)
    : outputDir_(std::move(outputDir)), outputCap_(outputCap) {
  if (outputDir_.empty()) return;
  if (!base::fs::makePrivateDir(outputDir_)) {
    outputDir_.clear();
    return;
  }
  // Runs live in memory only: what an earlier runner kept of their output is nobody's now.
  if (auto names = base::fs::readDir(outputDir_)) {
    for (const auto& e : *names) {
      if (e.name.ends_with(".log")) (void)::unlink(base::fs::join(outputDir_, e.name).c_str());
    }
  }
}

void ScriptRuns::add(std::shared_ptr<scriptRunState> st) {
  std::string id = st->snapshot().id;
  // A run id is "run-" and hexadecimal digits: a file name of its own.
  if (!outputDir_.empty()) st->keepOutputIn(base::fs::join(outputDir_, id + ".log"), outputCap_);
  std::lock_guard l(mu_);
  runs_[id] = std::move(st);
  order_.push_back(id);
  while (order_.size() > kScriptRunKeepRuns) {
    bool dropped = false;
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      auto run = runs_.find(*it);
      if (run == runs_.end() || run->second->finished()) {
        if (run != runs_.end()) runs_.erase(run);
        order_.erase(it);
        dropped = true;
        break;
      }
    }
    if (!dropped) break;
  }
}

std::shared_ptr<scriptRunState> ScriptRuns::get(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : it->second;
}

bool ScriptRuns::remove(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return false;
  runs_.erase(it);
  std::erase(order_, id);
  return true;
}

std::vector<ScriptRun> ScriptRuns::list() const {
  std::vector<std::shared_ptr<scriptRunState>> states;
  {
    std::lock_guard l(mu_);
    for (const auto& id : order_) {
      if (auto it = runs_.find(id); it != runs_.end()) states.push_back(it->second);
    }
  }
  std::vector<ScriptRun> out;
  out.reserve(states.size());
  for (auto it = states.rbegin(); it != states.rend(); ++it) out.push_back((*it)->snapshot());
  return out;
}

void ScriptRuns::start(std::shared_ptr<scriptRunState> st, RunFolder dir, std::string cmdLine,
                       std::optional<std::vector<std::string>> env) {
  auto started = tasks_.start([st, dir = std::move(dir), cmdLine = std::move(cmdLine),
                               env = std::move(env)](std::stop_token stop) mutable {
    std::stop_callback onStop(stop, [&st] { (void)st->cancel(); });
    runScript(st, dir, cmdLine, std::move(env));
  });
  if (started) return;
  // No task: the run ends here instead of staying "running" for ever.
  if (started.error().is(base::kClosed)) {
    st->append("run: the runner is shutting down");
  } else {
    st->append("run: cannot start: " + started.error().message());
  }
  st->finish("failed", -1);
}

std::vector<scriptProc> ScriptRuns::liveProcs() const {
  std::vector<std::shared_ptr<scriptRunState>> states;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, st] : runs_) states.push_back(st);
  }
  std::vector<scriptProc> out;
  for (const auto& st : states) {
    if (auto p = st->liveProc()) out.push_back(std::move(*p));
  }
  return out;
}

size_t ScriptRuns::activeCount() const {
  std::vector<std::shared_ptr<scriptRunState>> states;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, st] : runs_) states.push_back(st);
  }
  return static_cast<size_t>(
      std::count_if(states.begin(), states.end(), [](const auto& st) { return !st->finished(); }));
}

void ScriptRuns::stop() {
  // Refuses later runs, then cancels each run still going through its task's stop, then joins.
  tasks_.close();
}

// ---- routes ----

// ---- the language-server bridge ----

}  // namespace runner::workspace
