#include "runner/internal/httpapi/health_http.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "runner/internal/httpapi/answer.h"
#include "runner/internal/terminal/registry.h"

namespace runner::httpapi {

using runner::fleet::AgentBinaries;
using runner::fleet::AgentCache;
using runner::fleet::AgentMap;
using runner::fleet::AgentsView;

void HealthHttp::handleHealthz(W& w, R& r) {
  // A fresh look runs the agents' programs.
  if (r.queryValue("fresh") == "1" && w.offload()) return;
  AgentsView view = agentsView(r);
  base::json::Value agents = agentsJSON(view.agents);
  int64_t liveShells = terms_ ? static_cast<int64_t>(terms_->LiveCount()) : 0;
  // Members in key order, as a map writes them.
  base::json::Value v = base::json::Value::object();
  v["agents"] = std::move(agents);
  v["agentsAgeMs"] = view.ageMs;
  v["build"] = std::string(kBuild);
  v["busy"] = busy_();
  v["companion"] = true;
  v["liveShells"] = liveShells;
  v["ok"] = true;
  v["pid"] = static_cast<int64_t>(::getpid());
  v["workspaces"] = true;
  writeJSON(w, 200, v);
}

AgentsView agentsView(AgentCache* cache, const AgentBinaries& bins, R& r) {
  AgentsView view;
  if (!cache) return view;
  if (r.queryValue("fresh") == "1") {
    view.agents = cache->fresh(r.context(), bins);
    view.ageMs = 0;
    return view;
  }
  auto [agents, probedAt] = cache->snapshot(bins);
  view.agents = std::move(agents);
  if (probedAt != base::SysTime{}) {
    view.ageMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(cache->now() - probedAt).count();
  }
  return view;
}

base::json::Value agentsJSON(const AgentMap& agents) {
  base::json::Value v = base::json::Value::object();
  for (const auto& [name, cap] : agents) v[name] = cap.toJSON();  // std::map: key order
  return v;
}

void HealthHttp::handleUpgrade(W& w, R&) {
  if (!upgrade_) {
    writeErr(w, 501, "no_upgrade",
             "this build cannot replace itself in place — stop and start the runner instead");
    return;
  }
  int64_t shells = terms_ ? static_cast<int64_t>(terms_->LiveCount()) : 0;
  base::json::Value v = base::json::Value::object();
  v["replacing"] = true;
  v["shells"] = shells;
  writeJSON(w, 202, v);
  if (w.canFlush()) (void)w.flush();
  // The answer goes out first; the hook's own result is its business.
  (void)tasks_.start([hook = upgrade_](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)hook();
  });
}

void HealthHttp::handleCompanionContext(W& w, R&) {
  writeJSON(w, 200, base::json::Value::object());
}

std::vector<Route> HealthHttp::routes() {
  Rows<HealthHttp> on(this);
  constexpr bool kOpen = true;
  // clang-format off
  return {
      {"/healthz", {on.quickGet(&HealthHttp::handleHealthz)}, kOpen},
      {"/runner/upgrade", {on.post(&HealthHttp::handleUpgrade)}},
      {"/companion/context", {on.get(&HealthHttp::handleCompanionContext)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
