#include "runner/internal/flowrun/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/random.h"
#include "base/strings.h"
#include "core/model/model.h"

namespace runner::flowrun {

using base::json::Value;

namespace {

constexpr std::string_view kAwaiting = "awaiting_approval";

const core::schema::Block* blockNamed(const flowfile::Pair& pair, std::string_view name) {
  for (const auto& b : core::model::orEmpty(pair.Flow.Blocks)) {
    if (b.Name == name) return &b;
  }
  return nullptr;
}

const flowfile::Body* bodyOf(const flowfile::Pair& pair, const std::string& step) {
  if (!pair.Run.Bodies) return nullptr;
  auto it = pair.Run.Bodies->find(step);
  return it == pair.Run.Bodies->end() ? nullptr : &it->second;
}

std::string missingBody(const flowfile::Pair& pair, const std::string& step) {
  const core::schema::Block* b = blockNamed(pair, step);
  if (b != nullptr && b->Body) {
    return fmt::format("step {} carries a core body, and a flow run only executes lanes",
                       base::quote(step));
  }
  if (b == nullptr || b->Blade == "effect") {
    return fmt::format("this run file gives step {} no body", base::quote(step));
  }
  return fmt::format(
      "step {} has no body at all: neither the contract nor the run file says what it does",
      base::quote(step));
}

std::vector<std::string> outNames(const flowfile::Pair& pair, std::string_view step) {
  std::vector<std::string> out;
  if (const auto* b = blockNamed(pair, step)) {
    for (const auto& p : b->Out) out.push_back(p.Name);
  }
  return out;
}

std::string stepCount(size_t n) { return n == 1 ? "1 step" : fmt::format("{} steps", n); }

// The first step, in plan order, that stopped the run.
const StepState* stopper(const std::vector<StepState>& steps) {
  for (const auto& s : steps) {
    if (s.Status == "failed" || s.Status == "unknown_lane") return &s;
  }
  return nullptr;
}

std::pair<base::Context, base::CancelFunc> signal() {
  return base::withCancel(base::Context::background());
}

}  // namespace

Value toJSON(const StepState& s) {
  Value v = Value::object();
  v["step"] = s.Step;
  v["lane"] = s.Lane;
  v["status"] = s.Status;
  base::json::omitEmpty(v, "reason", s.Reason);
  if (s.Inputs) v["inputs"] = *s.Inputs;
  if (s.Values) v["values"] = *s.Values;
  base::json::omitEmpty(v, "ask", s.Ask);
  return v;
}

Value toJSON(const Event& e) {
  Value v = Value::object();
  v["seq"] = e.Seq;
  v["at"] = base::formatRFC3339Nano(e.At, base::Zone::kUTC);
  v["run"] = e.Run;
  v["status"] = e.Status;
  if (e.Step) v["step"] = toJSON(*e.Step);
  return v;
}

std::string newRunID() {
  if (auto hex = base::randomHex(8)) return "run-" + *hex;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return "run-" + std::to_string(ns.count());
}

base::Result<std::shared_ptr<Run>> Start(flowfile::Pair pair, Lanes lanes, Options opt) {
  const core::lane::Registry& table = pair.Run.Lanes;
  core::plan::Built built =
      core::plan::BuildWith(pair.Flow.Name, core::model::orEmpty(pair.Flow.Blocks), nullptr,
                            table.Lanes, table.Preference());
  if (built.error) return base::fail(base::wrapf(*built.error, "plan: {}"));
  std::string id = opt.ID.empty() ? newRunID() : opt.ID;
  return std::shared_ptr<Run>(
      new Run(std::move(pair), std::move(lanes), std::move(opt), std::move(built.plan), id));
}

Run::Run(flowfile::Pair pair, Lanes lanes, Options opt, core::plan::Plan plan, std::string id)
    : id_(std::move(id)),
      pair_(std::move(pair)),
      lanes_(std::move(lanes)),
      opt_(std::move(opt)),
      plan_(std::move(plan)),
      status_(kAwaiting) {
  std::tie(changed_, fireChanged_) = signal();
  std::tie(done_, fireDone_) = signal();
  for (const auto& step : core::model::orEmpty(plan_.Steps)) {
    StepState s;
    s.Step = step.Block;
    if (const auto* body = bodyOf(pair_, step.Block)) s.Lane = body->Lane;
    s.Status = "pending";
    steps_.push_back(std::move(s));
  }
  std::lock_guard lock(mu_);
  record(nullptr);
}

Run::~Run() {
  // A parked run settles as cancelled on a task of its own, which close waits for.
  if (cancelWalk_) cancelWalk_();
  walks_.close();
  onCancelled_.release();
}

std::string Run::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::vector<StepState> Run::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

std::pair<std::vector<Event>, base::Context> Run::Follow(int64_t from) const {
  std::lock_guard lock(mu_);
  auto n = static_cast<int64_t>(log_.size());
  from = std::clamp<int64_t>(from, 0, n);
  return {std::vector<Event>(log_.begin() + from, log_.end()), changed_};
}

base::Status Run::Approve(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (status_ != kAwaiting) {
      return base::fail(base::errorf("run {} is {}, not waiting for approval", id_, status_));
    }
    status_ = "running";
    record(nullptr);
    std::tie(walkCtx_, cancelWalk_) = base::withCancel(ctx);
  }
  // Runs at once when the context has ended already: nothing is parked then, and the walk sees
  // the end itself.
  onCancelled_ = walkCtx_.onCancel([this] { onCancelled(); });
  walkFrom(0);
  return {};
}

base::Status Run::Answer(const std::string& step, const Value& values) {
  size_t from = 0;
  {
    std::lock_guard lock(mu_);
    if (status_ != "waiting" || waiting_ < 0 || !parked_) {
      return base::fail(base::errorf("run {} is {} and asks nothing", id_, status_));
    }
    StepState& s = steps_[static_cast<size_t>(waiting_)];
    if (s.Step != step) {
      return base::fail(base::errorf("run {} waits on {}, not on {}", id_, base::quote(s.Step),
                                     base::quote(step)));
    }
    Value merged = s.Values ? *s.Values : Value::object();
    if (values.is_object()) {
      for (const auto& [k, v] : values.items()) merged[k] = v;
    }
    s.Values = std::make_shared<const Value>(std::move(merged));
    s.Status = "ok";
    s.Reason.clear();
    waiting_ = -1;
    status_ = "running";
    parked_ = false;
    from = resumeAt_;
    record(&s);
  }
  walkFrom(from);
  return {};
}

// ---- under mu_ ----

void Run::record(const StepState* step) {
  Event e;
  e.Seq = static_cast<int64_t>(log_.size());
  e.At = std::chrono::system_clock::now();
  e.Run = id_;
  e.Status = status_;
  if (step != nullptr) e.Step = *step;
  log_.push_back(std::move(e));
  // Followers only wait on the signal; none calls back into the run from its end.
  fireChanged_();
  std::tie(changed_, fireChanged_) = signal();
}

void Run::mark(size_t i, std::string status, std::string reason, std::optional<Value> values) {
  StepState& s = steps_[i];
  s.Status = std::move(status);
  s.Reason = std::move(reason);
  if (values) s.Values = std::make_shared<const Value>(std::move(*values));
  record(&s);
}

int Run::indexOf(std::string_view step) const {
  for (size_t i = 0; i < steps_.size(); ++i) {
    if (steps_[i].Step == step) return static_cast<int>(i);
  }
  return -1;
}

const Value* Run::valuesOf(std::string_view step) const {
  static const Value kNone = Value::object();
  int i = indexOf(step);
  if (i < 0) return nullptr;
  const StepState& s = steps_[static_cast<size_t>(i)];
  if (s.Status != "ok" && s.Status != "failed") return nullptr;
  return s.Values ? s.Values.get() : &kNone;
}

std::optional<std::string> Run::upstreamSkipped(size_t i) const {
  for (const auto& m : (*plan_.Steps)[i].Wiring.Matches) {
    int p = indexOf(m.From);
    if (p >= 0 && steps_[static_cast<size_t>(p)].Status == "skipped") return m.From;
  }
  return std::nullopt;
}

std::optional<std::string> Run::declined(const flowfile::Body& body) const {
  if (!body.When) return std::nullopt;
  const std::string& on = body.When->Step;
  const std::string& want = body.When->Is;
  int i = indexOf(on);
  if (i < 0) return fmt::format("when names {}, which is not in this run", base::quote(on));
  const std::string& got = steps_[static_cast<size_t>(i)].Status;
  if (got == "pending") return fmt::format("when names {}, which has not run yet", base::quote(on));
  if ((want == "ok" && got == "ok") || (want == "failed" && got == "failed")) return std::nullopt;
  return fmt::format("{} is {}, not {}", on, got, want);
}

base::Result<Record> Run::gather(size_t i) {
  const auto& step = (*plan_.Steps)[i];
  const std::string& consumer = step.Block;
  if (step.Wiring.Matches.empty()) return Record();
  Value inputs = Value::object();
  for (const auto& m : step.Wiring.Matches) {
    const std::string& in = m.Input;
    const std::string& from = m.From;
    const Value* values = valuesOf(from);
    if (values == nullptr) {
      return base::fail(base::errorf("{}.{}: producer {} has no values yet", consumer, in, from));
    }
    std::string output = m.Path.empty() ? std::string() : m.Path.front();
    auto it = values->find(output);
    if (it == values->end()) {
      const StepState& producer = steps_[static_cast<size_t>(indexOf(from))];
      if (producer.Status == "failed") {
        std::string text =
            fmt::format("{} failed before it produced {}", from, base::quote(output));
        if (!producer.Reason.empty()) text += ": " + producer.Reason;
        return base::fail(base::Error(std::move(text)));
      }
      return base::fail(base::errorf("{}.{}: producer {} emitted no output {}", consumer, in, from,
                                     base::quote(output)));
    }
    const Value* at = &*it;
    for (size_t k = 1; k < m.Path.size(); ++k) {
      const std::string& field = m.Path[k];
      std::string path = fmt::format("{}", fmt::join(m.Path, "."));
      if (!at->is_object()) {
        return base::fail(base::errorf("{}.{}: path {}: {} is not a record", consumer, in, path,
                                       base::quote(field)));
      }
      auto f = at->find(field);
      if (f == at->end()) {
        return base::fail(base::errorf("{}.{}: path {}: field {} missing", consumer, in, path,
                                       base::quote(field)));
      }
      at = &*f;
    }
    inputs[in] = *at;
  }
  return Record(std::make_shared<const Value>(std::move(inputs)));
}

// ---- the walk ----

void Run::walkFrom(size_t from) {
  auto started = walks_.start([this, from](std::stop_token) {
    std::optional<std::string> status = "failed";
    try {
      status = chain(walkCtx_, from);
    } catch (const std::exception&) {
      // A lane that throws ends the run as failed rather than the process.
    }
    if (status) settle(*status);
  });
  // No thread for the walk: the run ends here rather than stay "running" for ever.
  if (!started) settle(walkCtx_.done() ? "cancelled" : "failed");
}

void Run::onCancelled() {
  size_t from = 0;
  {
    std::lock_guard lock(mu_);
    if (!parked_) return;
    parked_ = false;
    from = resumeAt_;
  }
  // The walk sees the ended context first thing and settles; the parked step stays "waiting".
  walkFrom(from);
}

std::optional<std::string> Run::chain(const base::Context& ctx, size_t from) {
  const auto& plan = core::model::orEmpty(plan_.Steps);
  // Also when the run was parked on its last step.
  if (from > 0 && ctx.done()) return "cancelled";
  for (size_t i = from; i < plan.size(); ++i) {
    const std::string& name = plan[i].Block;
    if (ctx.done()) return "cancelled";
    const flowfile::Body* body = bodyOf(pair_, name);
    std::unique_lock lock(mu_);
    if (body == nullptr) {
      mark(i, "failed", missingBody(pair_, name), std::nullopt);
      return "failed";
    }
    if (auto producer = upstreamSkipped(i)) {
      mark(i, "skipped", fmt::format("{} was skipped, and its value never arrived", *producer),
           std::nullopt);
      continue;
    }
    if (auto why = declined(*body)) {
      mark(i, "skipped", std::move(*why), std::nullopt);
      continue;
    }
    auto lane = lanes_.find(body->Lane);
    if (lane == lanes_.end()) {
      mark(i, "unknown_lane",
           fmt::format("this build does not know the lane {}", base::quote(body->Lane)),
           std::nullopt);
      return "failed";
    }
    auto inputs = gather(i);
    if (!inputs) {
      mark(i, "failed", inputs.error().message(), std::nullopt);
      return "failed";
    }
    steps_[i].Inputs = *inputs;
    steps_[i].Ask = body->Ask;
    record(&steps_[i]);
    lock.unlock();

    In in{name, *body, std::move(*inputs), opt_.Dir, outNames(pair_, name)};
    auto out = lane->second->Run(ctx, in);

    lock.lock();
    if ((!out || out->Failed) && ctx.done()) {
      mark(i, "cancelled", "the run was cancelled", std::nullopt);
      return "cancelled";
    }
    if (!out) {
      mark(i, "failed", out.error().message(), std::nullopt);
      return "failed";
    }
    if (!out->Waiting) {
      if (out->Failed) {
        std::string reason(base::trimUnicodeView(out->Reason));
        if (reason.empty()) {
          reason = fmt::format("the {} lane failed and did not say why", body->Lane);
        }
        mark(i, "failed", std::move(reason), std::move(out->Values));
        anyFailed_ = true;
      } else {
        mark(i, "ok", "", std::move(out->Values));
      }
      continue;
    }
    lock.unlock();
    return park(ctx, i, std::move(out->Values));
  }
  std::lock_guard lock(mu_);
  return anyFailed_ ? "failed" : "ok";
}

std::optional<std::string> Run::park(const base::Context& ctx, size_t i,
                                     std::optional<Value> values) {
  std::lock_guard lock(mu_);
  StepState& s = steps_[i];
  s.Status = "waiting";
  if (values && !values->empty()) s.Values = std::make_shared<const Value>(std::move(*values));
  waiting_ = static_cast<int>(i);
  status_ = "waiting";
  record(&s);
  // An end that came before this hold found nothing parked; one after it finds the park.
  if (ctx.done()) return "cancelled";
  parked_ = true;
  resumeAt_ = i + 1;
  return std::nullopt;
}

void Run::settle(const std::string& status) {
  journal::Event line;
  {
    std::lock_guard lock(mu_);
    status_ = status;
    waiting_ = -1;
    record(nullptr);
    line.id = id_;
    line.at = base::formatRFC3339(std::chrono::system_clock::now(), base::Zone::kUTC);
    line.source = "flow";
    line.kind = "run";
    line.projectPath = opt_.Dir;
    std::string name(base::trimUnicodeView(pair_.Flow.Name));
    line.title = fmt::format("flow {}: {}, {}", name.empty() ? pair_.Name : pair_.Flow.Name,
                             status_, stepCount(steps_.size()));
    if (const StepState* s = stopper(steps_); s != nullptr && !s->Reason.empty()) {
      line.body = s->Step + ": " + s->Reason;
    }
  }
  // The journal refusing the line does not unsettle the run.
  if (opt_.Journal) (void)opt_.Journal(line);
  fireDone_();
}

}  // namespace runner::flowrun
