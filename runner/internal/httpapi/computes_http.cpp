#include "runner/internal/httpapi/computes_http.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/json.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/health_http.h"
#include "runner/internal/stats/stats.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/workspace/script_run.h"

namespace runner::httpapi {

namespace {

using base::json::Value;

// Uptime counts from when the server code was loaded at process start.
const std::chrono::steady_clock::time_point kLoaded = std::chrono::steady_clock::now();

}  // namespace

void ComputesHttp::handleComputes(W& w, R& r) {
  std::optional<stats::Snapshot> snap;
  if (auto taken = stats::Take(r.context())) snap = std::move(*taken);

  Value shells = Value::array();
  if (terms_) {
    std::optional<terminal::ProcSnapshot> trees;
    if (snap) {
      trees = [&snap](int pid) {
        stats::Tree t = snap->TreeOf(pid);
        return terminal::ProcTree{t.RSSKb, t.CPU, static_cast<int>(t.Procs)};
      };
    }
    for (const auto& row : terms_->enrichedWith("", trees)) shells.push_back(row.toJSON());
  }

  Value scripts = Value::array();
  if (scripts_) {
    for (auto& p : scripts_->liveProcs()) {
      if (snap) {
        stats::Tree t = snap->TreeOf(p.pgid);
        p.rssKb = t.RSSKb;
        p.cpu = t.CPU;
        p.procs = t.Procs;
      }
      scripts.push_back(p.toJSON());
    }
  }

  const int64_t self = ::getpid();
  Value runner = Value::object();
  runner["pid"] = self;
  runner["build"] = std::string(kBuild);
  runner["uptimeSec"] = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kLoaded)
          .count());
  stats::Tree own;
  if (snap) {
    if (auto it = snap->Procs.find(self); it != snap->Procs.end()) {
      own = {it->second.RSSKb, it->second.CPU, 1};
    }
  }
  runner["rssKb"] = own.RSSKb;
  runner["cpu"] = own.CPU;
  runner["procs"] = own.Procs;

  Value runs = Value::array();
  if (disp_) {
    for (const auto& run : disp_->registry().list()) {
      if (run.status == "queued" || run.status == "running") runs.push_back(run.toJSON());
    }
  }

  Value out = Value::object();
  out["machine"] = stats::MachineInfo(r.context()).toJSON();
  out["runner"] = std::move(runner);
  out["shells"] = std::move(shells);
  out["scripts"] = std::move(scripts);
  out["runs"] = std::move(runs);
  out["total"] = (snap ? snap->TreeOf(self) : stats::Tree{}).toJSON();
  out["sampled"] = snap.has_value();
  writeJSON(w, 200, out);
}

std::vector<Route> ComputesHttp::routes() {
  Rows<ComputesHttp> on(this);
  // clang-format off
  return {
      {"/computes", {on.get(&ComputesHttp::handleComputes)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
