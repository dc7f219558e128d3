#include "runner/internal/fleet/runs.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/error.h"
#include "base/fs.h"
#include "base/strings.h"

namespace runner::fleet {

bool finalRunStatus(std::string_view status) {
  return status == kRunSucceeded || status == kRunFailed || status == kRunCancelled;
}

std::optional<int64_t> runNumber(std::string_view name) {
  if (!name.starts_with("run-")) return std::nullopt;
  name.remove_prefix(4);
  if (name.empty() || name.size() > 18 || name.front() == '0') return std::nullopt;
  int64_t n = 0;
  for (char c : name) {
    if (!base::isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string runTime(base::SysTime t) { return base::formatRFC3339Nano(t, base::Zone::kUTC); }

// ---- records ----

base::json::Value Scope::toJSON() const {
  base::json::Value v = base::json::Value::object();
  base::json::omitEmpty(v, "blockIds", blockIds);
  base::json::omitEmpty(v, "paths", paths);
  v["instruction"] = instruction;
  return v;
}

base::json::Value RouteSpec::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["mode"] = mode;
  v["intent"] = intent.toJSON();
  return v;
}

base::json::Value RunNode::toJSON() const {
  base::json::Value v = base::json::Value::object();
  base::json::omitEmpty(v, "parentRunId", parentRunId);
  v["depth"] = depth;
  return v;
}

base::json::Value RunRoom::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["topic"] = topic;
  v["participant"] = participant;
  return v;
}

base::json::Value RunRequest::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["repoId"] = repoId;
  v["scope"] = scope.toJSON();
  v["isolation"] = isolation;
  v["driver"] = driver;
  base::json::omitEmpty(v, "readOnly", readOnly);
  base::json::omitEmpty(v, "model", model);
  if (route) v["route"] = route->toJSON();
  v["branch"] = branch;
  v["taskId"] = taskId;
  v["variantOf"] = variantOf;
  if (node) v["node"] = node->toJSON();
  if (room) v["room"] = room->toJSON();
  return v;
}

namespace {

// The member folded onto the given field names, as the request reader folds the top level;
// nullopt when it is missing or null.
std::optional<base::json::Value> member(const base::json::Value& obj, std::string_view key,
                                        std::initializer_list<std::string_view> fields,
                                        base::Status& st) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null() || !st) return std::nullopt;
  auto folded = base::json::matchFields(*it, fields);
  if (!folded) {
    st = base::fail(base::errorf("json: field \"{}\": {}", key, folded.error().message()));
    return std::nullopt;
  }
  return std::move(*folded);
}

}  // namespace

base::Result<RunRequest> RunRequest::fromJSON(const base::json::Value& in) {
  auto top =
      base::json::matchFields(in, {"repoId", "scope", "isolation", "driver", "readOnly", "model",
                                   "route", "branch", "taskId", "variantOf", "node", "room"});
  if (!top) return base::fail(top.error());
  const base::json::Value& v = *top;
  RunRequest out;
  base::Status st;
  {
    base::json::Reader r(v);
    out.repoId = r.str("repoId");
    out.isolation = r.str("isolation");
    out.driver = r.str("driver");
    out.readOnly = r.boolean("readOnly");
    out.model = r.str("model");
    out.branch = r.str("branch");
    out.taskId = r.str("taskId");
    out.variantOf = r.str("variantOf");
    st = r.status();
  }
  if (auto s = member(v, "scope", {"blockIds", "paths", "instruction"}, st)) {
    base::json::Reader r(*s);
    out.scope.blockIds = r.strList("blockIds");
    out.scope.paths = r.strList("paths");
    out.scope.instruction = r.str("instruction");
    if (st) st = r.status();
  }
  if (auto s = member(v, "route", {"mode", "intent"}, st)) {
    RouteSpec route;
    {
      base::json::Reader r(*s);
      route.mode = r.str("mode");
      if (st) st = r.status();
    }
    if (auto i = member(*s, "intent", {"latency", "providerAllowlist", "overage"}, st)) {
      base::json::Reader r(*i);
      route.intent.latency = r.str("latency");
      route.intent.providerAllowlist = r.strList("providerAllowlist");
      route.intent.overage = r.str("overage");
      if (st) st = r.status();
    }
    out.route = std::move(route);
  }
  if (auto s = member(v, "node", {"parentRunId", "depth"}, st)) {
    base::json::Reader r(*s);
    out.node = RunNode{r.str("parentRunId"), r.i64("depth")};
    if (st) st = r.status();
  }
  if (auto s = member(v, "room", {"topic", "participant"}, st)) {
    base::json::Reader r(*s);
    out.room = RunRoom{r.str("topic"), r.str("participant")};
    if (st) st = r.status();
  }
  if (!st) return base::fail(st.error());
  return out;
}

base::json::Value Run::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["id"] = id;
  base::json::omitEmpty(v, "orgId", orgId);
  v["repoId"] = repoId;
  v["scope"] = scope.toJSON();
  v["isolation"] = isolation;
  v["driver"] = driver;
  base::json::omitEmpty(v, "branch", branch);
  base::json::omitEmpty(v, "worktreePath", worktreePath);
  base::json::omitEmpty(v, "taskId", taskId);
  base::json::omitEmpty(v, "variantOf", variantOf);
  v["status"] = status;
  base::json::omitEmpty(v, "error", error);
  v["createdAt"] = runTime(createdAt);
  v["updatedAt"] = runTime(updatedAt);
  base::json::omitEmpty(v, "connectionId", connectionId);
  if (usage) v["usage"] = usage->toJSON();
  base::json::omitEmpty(v, "routeDecisionId", routeDecisionId);
  if (node) v["node"] = node->toJSON();
  return v;
}

// ---- registry ----

runRegistry::runRegistry(Clock clock, std::string outputDir, int64_t outputCap)
    : clock_(std::move(clock)), outputDir_(std::move(outputDir)), outputCap_(outputCap) {
  if (outputDir_.empty()) return;
  if (!base::fs::makePrivateDir(outputDir_)) {
    outputDir_.clear();
    return;
  }
  // An earlier runner's outputs are served no more; their names still hold its ids.
  if (auto names = base::fs::readDir(outputDir_)) {
    for (const auto& e : *names) {
      if (!e.name.ends_with(".log")) continue;
      if (auto n = runNumber(std::string_view(e.name).substr(0, e.name.size() - 4))) {
        seq_ = std::max(seq_, *n);
      }
      (void)::unlink(base::fs::join(outputDir_, e.name).c_str());
    }
  }
}

runRegistry::~runRegistry() {
  std::lock_guard lock(mu_);
  for (auto& [id, e] : runs_) e.out->close();
}

base::SysTime runRegistry::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

Run runRegistry::add(Run run) {
  std::lock_guard lock(mu_);
  ++seq_;
  run.id = "run-" + std::to_string(seq_);
  run.status = std::string(kRunQueued);
  run.createdAt = run.updatedAt = now();
  forgetOldLocked(run.createdAt);
  order_[seq_] = run.id;
  std::string path = outputDir_.empty() ? "" : base::fs::join(outputDir_, run.id + ".log");
  runs_[run.id] =
      entry{run, seq_, std::make_shared<base::OutputLog>(kRunLinesKept, path, outputCap_), nullptr};
  return run;
}

void runRegistry::countPast(int64_t n) {
  std::lock_guard lock(mu_);
  seq_ = std::max(seq_, n);
}

std::pair<Run, bool> runRegistry::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return {Run{}, false};
  return {it->second.run, true};
}

std::vector<Run> runRegistry::list() const {
  std::lock_guard lock(mu_);
  std::vector<Run> out;
  out.reserve(order_.size());
  for (const auto& [seq, id] : order_) out.push_back(runs_.at(id).run);
  return out;
}

void runRegistry::setStatus(const std::string& id, std::string_view status,
                            const std::string& error) {
  std::lock_guard lock(mu_);
  if (auto it = runs_.find(id); it != runs_.end() && !finalRunStatus(it->second.run.status)) {
    Run& run = it->second.run;
    run.status = std::string(status);
    run.error = error;
    run.updatedAt = now();
    if (finalRunStatus(status)) {
      // Nothing cancels an ended run; its context goes with the function.
      it->second.cancel = nullptr;
      it->second.out->close();
      ended_.emplace_back(run.updatedAt, id);
      wakeLocked(id);
      forgetOldLocked(run.updatedAt);
      settleEndedLocked(id);
      return;
    }
  }
  wakeLocked(id);
}

void runRegistry::setMeta(const std::string& id, const std::string& branch,
                          const std::string& worktreePath) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  it->second.run.branch = branch;
  it->second.run.worktreePath = worktreePath;
  it->second.run.updatedAt = now();
}

void runRegistry::setUsage(const std::string& id, const std::string& connectionId,
                           const std::string& model, std::optional<int64_t> inputTokens,
                           std::optional<int64_t> outputTokens,
                           std::optional<int64_t> cachedInputTokens, int64_t durationMs,
                           const std::string& source) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  Run& run = it->second.run;
  run.connectionId = connectionId;
  run.usage =
      broker::UsageSummary{model, inputTokens, outputTokens, cachedInputTokens, durationMs, source};
  run.updatedAt = now();
}

void runRegistry::appendEvent(const std::string& id, std::string line) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  it->second.out->append(std::move(line));
  wakeLocked(id);
}

std::vector<std::string> runRegistry::events(const std::string& id) const {
  std::shared_ptr<base::OutputLog> out;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return {};
    out = it->second.out;
  }
  std::vector<std::string> lines;
  for (const auto& line : out->tail(kRunLinesKept)) lines.push_back(*line);
  return lines;
}

RunLines runRegistry::linesFrom(const std::string& id, int64_t since) const {
  std::shared_ptr<base::OutputLog> out;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return {};
    out = it->second.out;
  }
  return out->from(since);
}

std::pair<std::shared_ptr<wakeChannel>, std::function<void()>> runRegistry::subscribe(
    const std::string& id) {
  auto ch = std::make_shared<wakeChannel>(1);
  // A channel that already holds a signal refuses this one: signals merge.
  auto stop = watch(id, [ch] { (void)ch->tryPush(true); });
  return {ch, [stop, ch] {
            stop();
            ch->close();
          }};
}

std::function<void()> runRegistry::watch(const std::string& id, std::function<void()> notice) {
  uint64_t key;
  {
    std::lock_guard lock(mu_);
    key = nextWatch_++;
    subs_[id].emplace(key, std::move(notice));
  }
  auto done = std::make_shared<std::once_flag>();
  return [this, id, key, done] {
    std::call_once(*done, [&] {
      std::function<void()> gone;
      std::lock_guard lock(mu_);
      if (auto it = subs_.find(id); it != subs_.end()) {
        if (auto w = it->second.find(key); w != it->second.end()) {
          // What the notice holds goes after the lock is left.
          gone = std::move(w->second);
          it->second.erase(w);
        }
        if (it->second.empty()) subs_.erase(it);
      }
    });
  };
}

void runRegistry::setCancel(const std::string& id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end() || finalRunStatus(it->second.run.status)) return;
  it->second.cancel = std::move(cancel);
}

bool runRegistry::invokeCancel(const std::string& id) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end() || !it->second.cancel) return false;
    fn = it->second.cancel;
  }
  fn();
  return true;
}

int64_t runRegistry::active() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [id, e] : runs_) {
    if (e.run.status == kRunQueued || e.run.status == kRunRunning) ++n;
  }
  return n;
}

size_t runRegistry::linesHeld(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  return it == runs_.end() ? 0 : it->second.out->windowLines();
}

size_t runRegistry::endedBytesHeld() const {
  std::lock_guard lock(mu_);
  size_t total = 0;
  for (const auto& [at, id] : ended_) {
    if (auto it = runs_.find(id); it != runs_.end()) total += it->second.out->windowBytes();
  }
  return total;
}

void runRegistry::settleEndedLocked(const std::string& id) {
  if (auto it = runs_.find(id); it != runs_.end()) {
    it->second.out->shrinkWindow(kEndedRunLinesKept, kEndedRunWindowBytes);
  }
  // Summed afresh: lines a cancelled run printed on its way out join its window after its end.
  size_t total = 0;
  for (const auto& [at, eid] : ended_) {
    if (auto it = runs_.find(eid); it != runs_.end()) total += it->second.out->windowBytes();
  }
  for (const auto& [at, eid] : ended_) {
    if (total <= kEndedRunsMemoryBudget) break;
    auto it = runs_.find(eid);
    if (it == runs_.end()) continue;
    auto [before, after] = it->second.out->shrinkWindow(0, 0);
    total -= before - after;
  }
}

void runRegistry::forgetOldLocked(base::SysTime now) {
  while (!ended_.empty() &&
         (ended_.size() > kEndedRunsKept || now - ended_.front().first > kEndedRunsKeptFor)) {
    auto it = runs_.find(ended_.front().second);
    if (it != runs_.end()) {
      it->second.out->remove();
      order_.erase(it->second.seq);
      runs_.erase(it);
    }
    ended_.pop_front();
  }
}

void runRegistry::wakeLocked(const std::string& id) {
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  for (const auto& [key, notice] : it->second) notice();
}

}  // namespace runner::fleet
