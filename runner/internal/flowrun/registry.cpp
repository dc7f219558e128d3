#include "runner/internal/flowrun/registry.h"

#include <algorithm>
#include <utility>

#include "core/model/model.h"

namespace runner::flowrun {

using base::json::Value;

namespace {

constexpr size_t kKeptFinished = 50;
constexpr auto kKeptFor = std::chrono::hours(24);

}  // namespace

bool finalStatus(std::string_view status) {
  return status == "ok" || status == "failed" || status == "cancelled";
}

Value toJSON(const flowPlanStep& s) {
  Value v = Value::object();
  v["step"] = s.step;
  v["lane"] = s.lane;
  v["blade"] = s.blade;
  v["kind"] = s.kind;
  v["egress"] = s.egress;
  base::json::omitEmpty(v, "where", s.where);
  return v;
}

Value toJSON(const flowState& s) {
  Value v = Value::object();
  base::json::omitEmpty(v, "id", s.id);
  base::json::omitEmpty(v, "name", s.name);
  base::json::omitEmpty(v, "ws", s.ws);
  Value plan = Value::array();
  for (const auto& p : s.plan) plan.push_back(toJSON(p));
  v["plan"] = std::move(plan);
  v["status"] = s.status;
  Value steps = Value::array();
  for (const auto& st : s.steps) steps.push_back(toJSON(st));
  v["steps"] = std::move(steps);
  return v;
}

std::vector<flowPlanStep> flowPlanOf(const Run& run, const LaneFacts& facts) {
  const flowfile::Pair& pair = run.Pair();
  std::vector<flowPlanStep> out;
  for (const auto& step : core::model::orEmpty(run.Plan().Steps)) {
    flowPlanStep s;
    s.step = step.Block;
    if (pair.Run.Bodies) {
      if (auto it = pair.Run.Bodies->find(step.Block); it != pair.Run.Bodies->end()) {
        s.lane = it->second.Lane;
      }
    }
    for (const auto& b : core::model::orEmpty(pair.Flow.Blocks)) {
      if (b.Name != step.Block) continue;
      s.blade = b.Blade;
      s.kind = b.Kind;
      break;
    }
    s.egress = "unknown";
    if (auto fact = facts.find(s.lane); fact != facts.end()) {
      s.egress = fact->second.egress;
      s.where = fact->second.where;
    }
    out.push_back(std::move(s));
  }
  return out;
}

FlowEntry::FlowEntry(std::shared_ptr<Run> run, std::string name, std::string ws, base::SysTime at,
                     std::vector<flowPlanStep> plan, base::Context ctx, base::CancelFunc cancel)
    : run_(std::move(run)),
      name_(std::move(name)),
      ws_(std::move(ws)),
      at_(at),
      plan_(std::move(plan)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)) {
  std::tie(gone_, fireGone_) = base::withCancel(base::Context::background());
}

void FlowEntry::stop() {
  std::call_once(once_, [this] {
    if (cancel_) cancel_();
    fireGone_();
  });
}

bool FlowEntry::over() const { return stopped() || finalStatus(run_->Status()); }

flowState FlowEntry::state() const {
  flowState s;
  s.id = run_->ID();
  s.name = name_;
  s.ws = ws_;
  s.plan = plan_;
  s.status = run_->Status();
  s.steps = run_->Steps();
  if (stopped() && !finalStatus(s.status)) s.status = "cancelled";
  return s;
}

base::Status FlowRuns::put(const std::string& id, std::shared_ptr<FlowEntry> entry) {
  std::lock_guard lock(mu_);
  sweep();
  size_t waiting = 0;
  for (const auto& [key, e] : entries_) {
    if (e->stopped()) continue;
    std::string status = e->run()->Status();
    if (status == "awaiting_approval" || status == "waiting") ++waiting;
  }
  if (waiting >= maxWaiting_) {
    return base::fail(base::errorf(
        kTooManyWaiting,
        "this runner already holds {} flow runs that wait for a person (an approval or an "
        "answer); approve, answer or cancel one of them before starting another",
        waiting));
  }
  entries_[id] = std::move(entry);
  return {};
}

std::shared_ptr<FlowEntry> FlowRuns::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<FlowEntry>> FlowRuns::all() {
  std::vector<std::shared_ptr<FlowEntry>> out;
  {
    std::lock_guard lock(mu_);
    sweep();
    for (const auto& [id, e] : entries_) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->at() < b->at(); });
  return out;
}

void FlowRuns::closeAll() {
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : entries_) e->stop();
}

void FlowRuns::sweep() {
  base::SysTime now = now_();
  std::vector<std::pair<base::SysTime, std::string>> finished;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Nobody approved it within the day: it counts as stopped, or it would stay for ever.
    if (now - it->second->at() > kKeptFor && it->second->run()->Status() == "awaiting_approval") {
      it->second->stop();
    }
    if (!it->second->over()) {
      ++it;
      continue;
    }
    if (now - it->second->at() > kKeptFor) {
      it = entries_.erase(it);
      continue;
    }
    finished.emplace_back(it->second->at(), it->first);
    ++it;
  }
  if (finished.size() <= kKeptFinished) return;
  std::sort(finished.begin(), finished.end());
  for (size_t i = 0; i + kKeptFinished < finished.size(); ++i) entries_.erase(finished[i].second);
}

}  // namespace runner::flowrun
