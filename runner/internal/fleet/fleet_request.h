#pragma once

// From an agent definition to a fleet run: which driver a definition's rail asks for, and the run
// request of one agent call. Both the agent call route and the flows' agent steps start runs so.

#include <string>

#include "base/error.h"
#include "runner/internal/agentdef/agentdef.h"
#include "runner/internal/fleet/runs.h"
#include "runner/internal/flowrun/agent_call.h"
#include "runner/internal/vemcode/vemcode.h"

namespace runner::fleet {

// The driver of the definition's rail, compared exactly: "" and "subscription" are claude-cli,
// "auto" is "auto" when the fleet may route and claude-cli otherwise, "sdk" and "byok" are the key
// rails once their credential is there.
// `facade` is what the key rails' credential is looked for with.
base::Result<std::string> railDriver(bool mayRoute, const agentdef::Def& def,
                                     const vemcode::Access& facade);

// repoId, scope.instruction (the call's prompt), driver, and the definition's isolation,
// readOnly and model; nothing else.
base::Result<RunRequest> fleetRequest(const std::string& repoId, bool mayRoute,
                                      const flowrun::AgentCall& call,
                                      const vemcode::Access& facade);

}  // namespace runner::fleet
