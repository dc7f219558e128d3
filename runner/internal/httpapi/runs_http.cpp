#include "runner/internal/httpapi/runs_http.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/sse.h"
#include "base/json.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {

using runner::fleet::finalRunStatus;
using runner::fleet::Run;
using runner::fleet::runRegistry;
using runner::fleet::RunRequest;
using runner::gitops::gitDiffOut;
using runner::gitops::Status;
using runner::gitops::statusOf;

namespace {

// One follower of a run, fed on its stream's thread whenever the run changes or the stream has
// room again: every line from the run's first, then "done" with the final status.
struct RunFollower {
  std::shared_ptr<fleet::Dispatcher> disp;  // holds the registry
  std::string id;
  std::shared_ptr<base::http::Stream> out;
  std::function<void()> unwatch;
  int64_t pos = 0;

  void pump() {
    runRegistry& reg = disp->registry();
    // Read before the lines, so that every line printed before a final status is sent.
    auto [now, held] = reg.get(id);
    // Forgotten meanwhile: it ended long ago, and there is nothing more to send.
    if (!held) return out->end();
    if (!sendLines(reg) || !finalRunStatus(now.status)) return;
    if (out->write(base::http::formatSseEvent("done",
                                              base::json::encode(base::json::Value(now.status))))) {
      out->end();
    }
  }

  // False when the stream takes no more for now; the lines not sent wait in the registry.
  bool sendLines(runRegistry& reg) {
    // A follower behind the kept lines is replayed from the run's file, a part at a time.
    for (;;) {
      fleet::RunLines got = reg.linesFrom(id, pos);
      pos = std::max(pos, got.first);
      for (const auto& line : got.lines) {
        std::string frame =
            base::http::formatSseEvent("line", base::json::encode(base::json::Value(*line)));
        if (!out->write(std::move(frame))) return false;
        ++pos;
      }
      if (got.lines.empty() || pos >= got.total) return true;
    }
  }
};

base::json::Value runList(const std::vector<Run>& runs) {
  base::json::Value arr = base::json::Value::array();
  for (const auto& run : runs) arr.push_back(run.toJSON());
  return arr;
}

// A decimal integer; 0 when it is missing or not one.
int64_t sinceOf(const std::string& text) {
  int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last) return 0;
  return v;
}

void runNotFound(W& w) { writeErr(w, 404, "not_found", "run not found"); }

}  // namespace

bool RunsHttp::fleetOn(W& w) const {
  if (disp_) return true;
  writeErr(w, 503, "fleet_disabled", "dispatcher not configured");
  return false;
}

void RunsHttp::handleRunList(W& w, R&) {
  if (!disp_) return writeJSON(w, 200, base::json::Value::array());
  writeJSON(w, 200, runList(disp_->registry().list()));
}

void RunsHttp::handleRunCreate(W& w, R& r) {
  if (!fleetOn(w)) return;
  auto body = decodeJSON(r);
  if (refuseOversized(w, body)) return;
  base::Result<RunRequest> req =
      body ? RunRequest::fromJSON(*body) : base::Result<RunRequest>(base::fail(body.error()));
  if (!req) return writeErr(w, 400, "bad_request", "invalid JSON body");
  // Checked first, as a workspace in the path is: a run for one that is not there would only fail
  // once it started.
  if (auto dir = disp_->manager().dir(req->repoId); dir && !req->repoId.empty()) {
    auto info = base::fs::stat(*dir);
    if (!info || !info->isDir()) return writeErr(w, 404, "not_found", "workspace not found");
  }
  auto run = disp_->Start(r.context(), std::move(*req));
  if (!run) {
    if (base::isInputErr(run.error()))
      return writeErr(w, 400, "bad_request", run.error().message());
    if (run.error().is(fleet::kQueueFull))
      return writeErr(w, 429, "queue_full", run.error().message());
    return writeErr(w, 500, "start_failed", run.error().message());
  }
  writeJSON(w, 200, run->toJSON());
}

void RunsHttp::handleRunGet(W& w, R& r) {
  if (!fleetOn(w)) return;
  auto [run, found] = disp_->registry().get(r.pathValue("id"));
  if (!found) return runNotFound(w);
  std::string folder = run.worktreePath;
  if (folder.empty()) {
    if (auto d = disp_->manager().dir(run.repoId)) folder = *d;
  }
  Status st;
  st.state.clear();
  std::string diff;
  if (!folder.empty()) {
    if (auto s = statusOf(r.context(), folder)) st = std::move(*s);
    if (auto d = gitDiffOut(r.context(), folder, {"diff", "HEAD"})) diff = std::move(*d);
  }
  base::json::Value v = base::json::Value::object();
  v["run"] = run.toJSON();
  v["git"] = toJSON(st);
  v["diff"] = diff;
  writeJSON(w, 200, v);
}

void RunsHttp::handleRunPrune(W& w, R& r) {
  if (!fleetOn(w)) return;
  if (auto st = disp_->Prune(r.context(), r.pathValue("id")); !st) {
    return writeErr(w, 409, "prune_failed", st.error().message());
  }
  w.writeHeader(204);
}

void RunsHttp::handleRunEvents(W& w, R& r) {
  if (!fleetOn(w)) return;
  const std::string id = r.pathValue("id");
  runRegistry& reg = disp_->registry();
  auto [run, found] = reg.get(id);
  if (!found) return runNotFound(w);
  fleet::RunLines got = reg.linesFrom(id, sinceOf(r.queryValue("since")));
  // An ended run is read back from its file a part at a time: one answer takes parts up to as
  // many lines as a running run holds, so that a run of that size still answers whole.
  std::vector<fleet::RunLine> lines = std::move(got.lines);
  int64_t next = got.next;
  while (next < got.total && lines.size() < fleet::kRunLinesKept) {
    fleet::RunLines more = reg.linesFrom(id, next);
    if (more.first != next || more.lines.empty()) break;
    lines.insert(lines.end(), more.lines.begin(), more.lines.end());
    next = more.next;
    got.total = more.total;
  }
  base::json::Value v = base::json::Value::object();
  v["status"] = run.status;
  v["next"] = next;
  if (got.dropped > 0) v["dropped"] = got.dropped;
  // A run without any line yet answers null, one read to its end an empty list.
  if (got.total == 0) {
    v["lines"] = nullptr;
  } else {
    v["lines"] = base::json::Value::array();
    for (const auto& line : lines) v["lines"].push_back(*line);
  }
  writeJSON(w, 200, v);
}

void RunsHttp::handleRunCancel(W& w, R& r) {
  if (!fleetOn(w)) return;
  if (!disp_->Cancel(r.pathValue("id"))) {
    return writeErr(w, 404, "not_found", "run not found or already done");
  }
  w.writeHeader(204);
}

void RunsHttp::handleRunStream(W& w, R& r) {
  if (!fleetOn(w)) return;
  const std::string id = r.pathValue("id");
  runRegistry& reg = disp_->registry();
  if (!reg.get(id).second) return runNotFound(w);
  if (!w.canFlush()) return writeErr(w, 500, "no_flush", "streaming unsupported");

  // Every stream replays the run's output from its first line; a client that leaves shows as
  // the stream's close.
  auto f = std::make_shared<RunFollower>();
  f->disp = disp_;
  f->id = id;
  f->out = base::http::openSse(w, r);
  f->unwatch = reg.watch(id, [out = f->out] { out->wake(); });
  f->out->start([f] { f->pump(); }, [f] { f->unwatch(); });
  f->out->handOff();
}

std::vector<Route> RunsHttp::routes() {
  Rows<RunsHttp> on(this);
  // clang-format off
  return {
      {"/runs", {on.get(&RunsHttp::handleRunList), on.post(&RunsHttp::handleRunCreate)}},
      {"/runs/{id}", {on.get(&RunsHttp::handleRunGet), on.del(&RunsHttp::handleRunPrune)}},
      {"/runs/{id}/stream", {on.get(&RunsHttp::handleRunStream)}},
      {"/runs/{id}/events", {on.get(&RunsHttp::handleRunEvents)}},
      {"/runs/{id}/cancel", {on.post(&RunsHttp::handleRunCancel)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
