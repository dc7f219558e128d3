#include "runner/internal/fleet/provider_snapshots.h"

#include <chrono>

namespace runner::fleet {

std::vector<broker::ProviderSnapshot> providerSnapshotsOf(AgentCache& cache,
                                                          const broker::Capacity* capacity,
                                                          const AgentBinaries& bins) {
  auto [agents, probedAt] = cache.snapshot(bins);
  std::map<std::string, broker::ToolState> tools;
  for (const auto& [key, c] : agents) {
    tools[key] = {c.installed, c.authenticated, c.authMethod, c.version, c.runtime};
  }
  return broker::SnapshotsOf(tools, probedAt, std::chrono::system_clock::now(), capacity);
}

}  // namespace runner::fleet
