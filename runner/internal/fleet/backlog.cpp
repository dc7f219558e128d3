#include "runner/internal/fleet/backlog.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "base/strings.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/paths/paths.h"

namespace runner::fleet {

using runner::paths::kIDRuleText;
using runner::paths::validID;

base::json::Value BacklogItem::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["id"] = id;
  v["repoId"] = repoId;
  v["scope"] = scope.toJSON();
  v["taskClass"] = taskClass;
  v["status"] = status;
  base::json::omitEmpty(v, "runId", runId);
  base::json::omitEmpty(v, "hold", hold);
  base::json::omitEmpty(v, "error", error);
  v["createdAt"] = runTime(createdAt);
  v["updatedAt"] = runTime(updatedAt);
  return v;
}

base::json::Value BacklogState::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["paused"] = paused;
  v["maxParallel"] = maxParallel;
  v["reserve"] = reserve;
  v["items"] = base::json::Value::array();
  for (const auto& item : items) v["items"].push_back(item.toJSON());
  return v;
}

BacklogDispatch dispatchOf(std::shared_ptr<Dispatcher> disp) {
  BacklogDispatch d;
  d.slots = disp->totalSlots();
  d.start = [disp](const base::Context& ctx, RunRequest req) {
    return disp->Start(ctx, std::move(req));
  };
  d.lookup = [disp](const std::string& id) { return disp->registry().get(id); };
  return d;
}

BacklogTicker everyInterval(base::Duration interval) {
  return [interval](const base::Context& ctx) { return !ctx.waitFor(interval); };
}

Backlog::Backlog(BacklogDispatch disp, int64_t maxParallel, int64_t reserve, BacklogTicker ticker)
    : disp_(std::move(disp)),
      ticker_(std::move(ticker)),
      maxParallel_(std::max<int64_t>(maxParallel, 1)),
      reserve_(std::max<int64_t>(reserve, 0)) {}

base::Result<BacklogItem> Backlog::Add(const std::string& repoId, const std::string& taskClass,
                                       Scope scope) {
  if (base::trim(scope.instruction).empty()) {
    return base::fail(base::inputErr("scope.instruction is required"));
  }
  if (!validID(repoId)) return base::fail(base::inputErr(std::string(kIDRuleText)));
  std::lock_guard lock(mu_);
  const auto queued = static_cast<size_t>(std::count_if(
      items_.begin(), items_.end(), [](const BacklogItem& i) { return i.status == kRunQueued; }));
  if (queued >= kMaxBacklogQueued) {
    return base::fail(base::inputErr(
        fmt::format("the backlog already holds {} queued tasks; remove some or wait for them",
                    kMaxBacklogQueued)));
  }
  ++seq_;
  base::SysTime t = now();
  BacklogItem item;
  item.id = "bl-" + std::to_string(seq_);
  item.repoId = repoId;
  item.scope = std::move(scope);
  item.taskClass = base::trim(taskClass).empty() ? "cleanup" : taskClass;
  item.status = std::string(kRunQueued);
  item.createdAt = item.updatedAt = t;
  items_.push_back(item);
  return item;
}

base::Status Backlog::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const BacklogItem& item) { return item.id == id; });
  if (it == items_.end()) return base::fail(base::inputErr("backlog item not found"));
  // The item being started is about to have a run that nothing else would follow.
  if (it->status != kRunQueued || it->id == starting_) {
    return base::fail(base::inputErr("only queued items can be removed; cancel the run instead"));
  }
  items_.erase(it);
  return {};
}

void Backlog::setPaused(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
}

BacklogState Backlog::State() const {
  std::lock_guard lock(mu_);
  return BacklogState{paused_, maxParallel_, reserve_, items_};
}

int64_t Backlog::queuedCount() const {
  std::lock_guard lock(mu_);
  return std::count_if(items_.begin(), items_.end(),
                       [](const BacklogItem& item) { return item.status == kRunQueued; });
}

int64_t Backlog::limit() const { return std::min(maxParallel_, disp_.slots - reserve_); }

void Backlog::Sweep(const base::Context& ctx) {
  while (ticker_(ctx)) Tick(ctx);
}

void Backlog::Tick(const base::Context& ctx) {
  reconcile();
  while (startNext(ctx)) {
  }
}

void Backlog::reconcile() {
  // Lock order: the backlog's, then the registry's inside lookup.
  std::lock_guard lock(mu_);
  for (auto& item : items_) {
    if (item.status != kRunRunning || item.runId.empty()) continue;
    auto [run, found] = disp_.lookup(item.runId);
    if (!found || !finalRunStatus(run.status)) continue;
    item.status = run.status;
    if (run.status == kRunFailed) item.error = run.error;
    item.updatedAt = now();
  }
  size_t ended = static_cast<size_t>(std::count_if(
      items_.begin(), items_.end(), [](const BacklogItem& i) { return finalRunStatus(i.status); }));
  // Items are in the order they were added; the oldest ended ones go first.
  std::erase_if(items_, [&](const BacklogItem& i) {
    if (ended <= kBacklogEndedKept || !finalRunStatus(i.status)) return false;
    --ended;
    return true;
  });
}

bool Backlog::startNext(const base::Context& ctx) {
  RunRequest req;
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (paused_) return false;
    int64_t running = std::count_if(items_.begin(), items_.end(), [](const BacklogItem& item) {
      return item.status == kRunRunning;
    });
    int64_t most = limit();
    if (most <= 0 || running >= most) return false;
    auto next = std::find_if(items_.begin(), items_.end(),
                             [](const BacklogItem& item) { return item.status == kRunQueued; });
    if (next == items_.end()) return false;
    id = next->id;
    starting_ = id;
    req.repoId = next->repoId;
    req.scope = next->scope;
    req.isolation = "worktree";
    req.driver = "auto";
    RouteSpec route;
    route.mode = "auto";
    route.intent.latency = "background";
    req.route = std::move(route);
  }
  // Unlocked: Start routes and registers, and may take a while.
  auto run = disp_.start(ctx, std::move(req));
  std::lock_guard lock(mu_);
  starting_.clear();
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const BacklogItem& item) { return item.id == id; });
  if (it == items_.end()) return false;
  it->updatedAt = now();
  if (!run) {
    it->hold = run.error().message();
    return false;
  }
  it->status = std::string(kRunRunning);
  it->runId = run->id;
  it->hold.clear();
  return true;
}

}  // namespace runner::fleet
