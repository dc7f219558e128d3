#include "runner/internal/httpapi/flowruns_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/sse.h"
#include "base/strings.h"
#include "core/model/model.h"
#include "runner/internal/flowfile/laws.h"
#include "runner/internal/flowrun/run.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/flow_home.h"
#include "runner/internal/httpapi/flow_lanes.h"
#include "runner/internal/httpapi/flows_http.h"
#include "runner/internal/journal/store.h"

namespace runner::httpapi {

using base::json::Value;

namespace {

void writeState(W& w, const flowrun::FlowEntry& e) { writeJSON(w, 200, toJSON(e.state())); }

// One "event: state" frame of the whole run, and "event: done" after a final one; true when the
// stream is over.
std::pair<std::string, bool> frameOf(flowrun::flowState state) {
  state.id.clear();
  state.name.clear();
  state.ws.clear();
  std::string frame = base::http::formatSseEvent("state", base::json::encode(toJSON(state)));
  const bool last = flowrun::finalStatus(state.status);
  if (last) frame += base::http::formatSseEvent("done", base::json::encode(Value(state.status)));
  return {std::move(frame), last};
}

// One follower of a run, fed on its stream's thread at each change of the run, at its entry's
// stop, whenever the stream has room again and when a frame it waits for is made. Frames are
// snapshots, shared by every follower of the run: changes that come while the stream is full make
// one frame once it has room.
struct FlowFollower {
  std::shared_ptr<flowrun::FlowEntry> entry;
  std::shared_ptr<FlowFrames> frames;
  std::shared_ptr<base::http::Stream> out;
  int64_t seen = 0;
  bool first = true;
  base::CancelRegistration onChange;
  base::CancelRegistration onGone;

  void pump() {
    auto [events, changed] = entry->run()->Follow(seen);
    const bool gone = entry->gone().done();
    if (!events.empty() || first || gone) {
      const int64_t upTo = seen + static_cast<int64_t>(events.size());
      auto frame = frames->take(
          entry.get(), upTo, gone, [this] { return frameOf(entry->state()); }, out);
      // Another follower makes it, or the budget is spent: this one is woken for it.
      if (!frame) return;
      if (!out->write(frame->bytes)) return;
      seen = std::max(upTo, frame->upTo);
      first = false;
      // A stopped entry reads as "cancelled" or as its final status: its frame was the last.
      if (frame->last || gone) return out->end();
    }
    // The run fires its signal under its own lock: the notice only passes the word on.
    onChange = changed.onCancel([out = out] { out->wake(); });
  }
};

}  // namespace

bool flowAnswerFits(W& w, const std::string& step, const Value& values,
                    const flowfile::Pair& pair) {
  const core::schema::Block* block = nullptr;
  for (const auto& b : core::model::orEmpty(pair.Flow.Blocks)) {
    if (b.Name == step) {
      block = &b;
      break;
    }
  }
  if (block == nullptr) {
    writeErr(w, 400, "unknown_step", "this flow has no step " + base::quote(step));
    return false;
  }
  if (!values.is_object()) return true;
  std::string declared;
  for (const auto& p : block->Out) {
    if (!declared.empty()) declared += ", ";
    declared += p.Name;
  }
  for (const auto& [key, v] : values.items()) {
    bool known = false;
    for (const auto& p : block->Out) known = known || p.Name == key;
    if (known) continue;
    writeErr(w, 400, "unknown_answer_key",
             "step " + base::quote(step) + " has no output " + base::quote(key) +
                 " (it declares: " + declared + ")");
    return false;
  }
  return true;
}

std::shared_ptr<flowrun::FlowEntry> FlowRunsHttp::flowRun(W& w, R& r) {
  std::string id = r.pathValue("id");
  auto entry = runs_->get(id);
  if (!entry) writeErr(w, 404, "not_found", "this runner has no flow run " + base::quote(id));
  return entry;
}

void FlowRunsHttp::handleFlowRunStart(W& w, R& r) {
  auto body = decodeJSON(r, {"name", "ws"});
  if (refuseOversized(w, body)) return;
  if (!body) return writeErr(w, 400, "bad_json", "body must be JSON");
  base::json::Reader in(*body);
  std::string name = in.str("name");
  std::string ws = in.str("ws");
  if (!in.ok()) return writeErr(w, 400, "bad_json", "body must be JSON");
  if (!flowName(w, name)) return;
  if (ws.empty()) ws = r.queryValue("ws");
  auto home = flowHome(w, *m_, ws);
  if (!home) return;
  auto pair = loadFlow(w, *home, name);
  if (!pair) return;
  if (auto issues = flowfile::Check(*pair); !issues.empty()) return writeUnlawful(w, issues);

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  FlowLanes lanes = flowLanes(disp_, home->project, ws, *pair);
  flowrun::Options opt;
  opt.Dir = home->project;
  if (journal_) {
    opt.Journal = [j = journal_](const journal::Event& e) { return j->Append(e); };
  }
  auto run = flowrun::Start(std::move(*pair), std::move(lanes.lanes), std::move(opt));
  if (!run) {
    cancel();
    return writeErr(w, 400, "unplannable_flow", run.error().message());
  }
  auto at = std::chrono::system_clock::now();
  auto entry = std::make_shared<flowrun::FlowEntry>(
      *run, name, ws, at, flowrun::flowPlanOf(**run, lanes.facts), ctx, cancel);
  if (auto kept = runs_->put((*run)->ID(), entry); !kept) {
    entry->stop();
    return writeErr(w, 429, "too_many_waiting_runs", kept.error().message());
  }
  writeState(w, *entry);
}

void FlowRunsHttp::handleFlowRunList(W& w, R& r) {
  std::string ws = r.queryValue("ws");
  Value runs = Value::array();
  for (const auto& e : runs_->all()) {
    if (!ws.empty() && e->ws() != ws) continue;
    runs.push_back(toJSON(e->state()));
  }
  Value out = Value::object();
  out["runs"] = std::move(runs);
  writeJSON(w, 200, out);
}

void FlowRunsHttp::handleFlowRunGet(W& w, R& r) {
  if (auto e = flowRun(w, r)) writeState(w, *e);
}

void FlowRunsHttp::handleFlowRunApprove(W& w, R& r) {
  auto e = flowRun(w, r);
  if (!e) return;
  if (e->stopped()) return writeErr(w, 409, "run_cancelled", "this run was cancelled");
  if (auto st = e->run()->Approve(e->ctx()); !st) {
    return writeErr(w, 409, "not_awaiting_approval", st.error().message());
  }
  writeState(w, *e);
}

void FlowRunsHttp::handleFlowRunAnswer(W& w, R& r) {
  auto e = flowRun(w, r);
  if (!e) return;
  auto body = decodeJSON(r, {"step", "values"});
  if (refuseOversized(w, body)) return;
  if (!body) return writeErr(w, 400, "bad_json", "body must be JSON");
  base::json::Reader in(*body);
  std::string step = in.str("step");
  Value values = in.get<Value>("values", Value::object());
  if (!in.ok() || (!values.is_object() && !values.is_null())) {
    return writeErr(w, 400, "bad_json", "body must be JSON");
  }
  if (values.is_null()) values = Value::object();
  if (!flowAnswerFits(w, step, values, e->run()->Pair())) return;
  // A stopped run may still say it waits until its walk has seen the stop, but the cancel route
  // has answered "cancelled" already: refuse as the settled run will.
  if (e->stopped()) {
    return writeErr(
        w, 409, "not_waiting",
        fmt::format("run {} is {} and asks nothing", e->run()->ID(), e->state().status));
  }
  if (auto st = e->run()->Answer(step, values); !st) {
    return writeErr(w, 409, "not_waiting", st.error().message());
  }
  writeState(w, *e);
}

void FlowRunsHttp::handleFlowRunCancel(W& w, R& r) {
  auto e = flowRun(w, r);
  if (!e) return;
  e->stop();
  writeState(w, *e);
}

void FlowRunsHttp::handleFlowRunStream(W& w, R& r) {
  auto e = flowRun(w, r);
  if (!e) return;
  auto f = std::make_shared<FlowFollower>();
  f->entry = e;
  f->frames = frames_;
  f->out = base::http::openSse(w, r);
  f->onGone = e->gone().onCancel([out = f->out] { out->wake(); });
  frames_->join(e.get());
  f->out->start([f] { f->pump(); },
                [f] {
                  f->onChange.release();
                  f->onGone.release();
                  f->frames->leave(f->entry.get());
                });
  f->out->handOff();
}

std::vector<Route> FlowRunsHttp::routes() {
  using Self = FlowRunsHttp;
  Rows<Self> on(this);
  // clang-format off
  return {
      {"/flows/runs", {on.get(&Self::handleFlowRunList), on.post(&Self::handleFlowRunStart)}},
      {"/flows/runs/{id}", {on.get(&Self::handleFlowRunGet)}},
      {"/flows/runs/{id}/approve", {on.post(&Self::handleFlowRunApprove)}},
      {"/flows/runs/{id}/answer", {on.post(&Self::handleFlowRunAnswer)}},
      {"/flows/runs/{id}/cancel", {on.post(&Self::handleFlowRunCancel)}},
      {"/flows/runs/{id}/stream", {on.get(&Self::handleFlowRunStream)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
