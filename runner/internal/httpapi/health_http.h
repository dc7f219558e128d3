#pragma once

// /healthz, the in-place upgrade and the companion's context.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task_set.h"
#include "runner/internal/fleet/agent_capability.h"
#include "runner/internal/fleet/agents.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::terminal {
class Registry;
}

namespace runner::httpapi {

// The product build that /healthz reports.
inline constexpr std::string_view kBuild = "0.7.84";

// The capability map and its age, as /healthz and /companion/status report them: `fresh=1`
// waits for a probe and reports age 0; otherwise the cache as it is, -1 when its probe time is
// unknown.
fleet::AgentsView agentsView(fleet::AgentCache* cache, const fleet::AgentBinaries& bins, R& r);
// The capability map as an object in name order.
base::json::Value agentsJSON(const fleet::AgentMap& agents);

class HealthHttp : public HttpFeature {
 public:
  HealthHttp(std::shared_ptr<terminal::Registry> terms, std::function<int64_t()> busy,
             base::TaskSet& tasks, fleet::AgentBinaries bins,
             std::shared_ptr<fleet::AgentCache> agentCache)
      : terms_(std::move(terms)),
        busy_(std::move(busy)),
        tasks_(tasks),
        bins_(std::move(bins)),
        agentCache_(std::move(agentCache)) {}

  std::vector<Route> routes() override;
  void handleHealthz(W& w, R& r);
  void handleUpgrade(W& w, R& r);
  void handleCompanionContext(W& w, R& r);

 private:
  friend struct ServerTestAccess;
  fleet::AgentsView agentsView(R& r) { return httpapi::agentsView(agentCache_.get(), bins_, r); }

  std::shared_ptr<terminal::Registry> terms_;
  std::function<int64_t()> busy_;
  base::TaskSet& tasks_;
  fleet::AgentBinaries bins_;
  std::shared_ptr<fleet::AgentCache> agentCache_;
  // Replaces the running program; no option sets it, so this build answers 501.
  std::function<base::Status()> upgrade_;
};

}  // namespace runner::httpapi
