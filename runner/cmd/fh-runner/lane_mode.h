#pragma once

// Lane mode: the runner as a worker of the orchestrator's task queue.

#include <string>

#include "base/context.h"
#include "fernhold/service.h"
#include "runner/cmd/fh-runner/entry.h"
#include "runner/internal/localserver/local_server.h"
#include "runner/internal/orch/orch.h"

namespace fhrunner {

// The local server's orchestrator client serves lane mode too.
using runner::localserver::newOrchClient;

// The lane-mode role: picks the executor by AGENT_DRIVER, reads POLL_INTERVAL, then runs one
// pass (RUN_ONCE) or the task loop until `ctx` ends; its settings come from `env`, the entry's.
// Returns normally for exit status 0; an unsupported driver, a bad interval (malformed or under
// 100 ms) or a failed run-once pass end the process with status 1.
void runLaneMode(const base::Context& ctx, fernhold::Service& svc, const base::Environment& env,
                 const AgentPrograms& bins, const std::string& workDir,
                 const fernhold::LineLogger& lineLog);

// `url` with the password of its user part, if any, replaced by "xxxxx", for log lines.
std::string redactURL(std::string_view url);

}  // namespace fhrunner
