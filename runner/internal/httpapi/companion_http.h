#pragma once

// The companion routes: which agent tools are installed and signed in, their sign-ins and
// sign-outs, provider capacity and routing decisions, usage and its economy, the backlog and the
// companion's memory.

#include <memory>
#include <string>
#include <vector>

#include "runner/internal/fleet/agent_capability.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::fleet {
class AgentCache;
class AgentManager;
class Backlog;
}  // namespace runner::fleet

namespace runner::broker {
class Capacity;
class Ledger;
class Router;
}  // namespace runner::broker

namespace runner::companion {
class MemoryStore;
}  // namespace runner::companion

namespace runner::httpapi {

// The services the routes read; the route table binds a route that needs a missing one to its
// unavailable answer, so each handler finds what it needs.
struct CompanionServices {
  fleet::AgentBinaries bins;
  std::shared_ptr<fleet::AgentCache> agentCache;
  std::shared_ptr<fleet::AgentManager> agents;
  std::shared_ptr<broker::Ledger> ledger;
  std::shared_ptr<broker::Capacity> capacity;
  std::shared_ptr<broker::Router> router;
  std::shared_ptr<fleet::Backlog> backlog;
  std::string economyPath;
  std::string pricesPath;
  std::shared_ptr<companion::MemoryStore> memory;
};

class CompanionHttp : public HttpFeature {
 public:
  explicit CompanionHttp(CompanionServices s) : s_(std::move(s)) {}

  bool hasLedger() const { return s_.ledger != nullptr; }
  bool hasRouter() const { return s_.router != nullptr; }
  bool hasBacklog() const { return s_.backlog != nullptr; }
  bool hasMemory() const { return s_.memory != nullptr; }
  bool hasEconomyPaths() const { return !s_.economyPath.empty() && !s_.pricesPath.empty(); }

  std::vector<Route> routes() override;
  void handleCompanionStatus(W& w, R& r);
  void handleCompanionUsage(W& w, R& r);
  void handleCompanionCapacity(W& w, R& r);
  void handleMemoryList(W& w, R& r);
  void handleMemoryAppend(W& w, R& r);
  void handleRouteDecision(W& w, R& r);
  void handleEconomy(W& w, R& r);
  void handleEconomyConfig(W& w, R& r);
  void handleBacklogState(W& w, R& r);
  void handleBacklogAdd(W& w, R& r);
  void handleBacklogPause(W& w, R& r);
  void handleBacklogResume(W& w, R& r);
  void handleBacklogRemove(W& w, R& r);
  void handleProviderLogin(W& w, R& r);
  void handleProviderLogout(W& w, R& r);
  void handleCodexLogin(W& w, R& r);
  void handleCodexLogout(W& w, R& r);

 private:
  // The sign-in of a provider that is not signed in yet: 202, or 409 with `failedCode`.
  void startLogin(W& w, const std::string& provider, const char* failedCode);
  void logout(W& w, R& r, const std::string& provider, const char* failedCode);

  CompanionServices s_;
};

}  // namespace runner::httpapi
