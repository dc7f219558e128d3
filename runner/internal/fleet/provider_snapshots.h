#pragma once

// The router's view of the provider connections, read from the capability cache.

#include <vector>

#include "base/context.h"
#include "runner/internal/broker/capacity.h"
#include "runner/internal/broker/snapshot.h"
#include "runner/internal/fleet/agent_capability.h"
#include "runner/internal/fleet/agents.h"

namespace runner::fleet {

// The four snapshots in connection order, from the cache as it is (never waiting; a stale or
// missing map starts a probe).
std::vector<broker::ProviderSnapshot> providerSnapshotsOf(AgentCache& cache,
                                                          const broker::Capacity* capacity,
                                                          const AgentBinaries& bins);

}  // namespace runner::fleet
