#pragma once

// /healthz, the in-place upgrade and the companion's context.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "runner/internal/workspace/agent_capability.h"
#include "runner/internal/workspace/agents.h"
#include "runner/internal/workspace/handler.h"

namespace runner::terminal {
class Registry;
}

namespace runner::workspace {

// The product build that /healthz reports.
inline constexpr std::string_view kBuild = "0.7.84";

// The capability map and its age, as /healthz and /companion/status report them: `fresh=1`
// waits for a probe and reports age 0; otherwise the cache as it is, -1 when its probe time is
// unknown.
AgentsView agentsView(AgentCache* cache, const AgentBinaries& bins, R& r);
// The capability map as an object in name order.
base::json::Value agentsJSON(const AgentMap& agents);

class HealthHttp {
 public:
  HealthHttp(std::shared_ptr<terminal::Registry> terms, std::function<int64_t()> busy,
             backgroundTasks& tasks, AgentBinaries bins, std::shared_ptr<AgentCache> agentCache)
      : terms_(std::move(terms)),
        busy_(std::move(busy)),
        tasks_(tasks),
        bins_(std::move(bins)),
        agentCache_(std::move(agentCache)) {}

  void handleHealthz(W& w, R& r);
  void handleUpgrade(W& w, R& r);
  void handleCompanionContext(W& w, R& r);

 private:
  friend struct ServerTestAccess;
  AgentsView agentsView(R& r) { return workspace::agentsView(agentCache_.get(), bins_, r); }

  std::shared_ptr<terminal::Registry> terms_;
  std::function<int64_t()> busy_;
  backgroundTasks& tasks_;
  AgentBinaries bins_;
  std::shared_ptr<AgentCache> agentCache_;
  // Replaces the running program; no option sets it, so this build answers 501.
  std::function<base::Status()> upgrade_;
};

}  // namespace runner::workspace
