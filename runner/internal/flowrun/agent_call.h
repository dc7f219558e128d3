#pragma once

// What an agent step asks of whoever runs agents for it.

#include <string>
#include <vector>

#include "runner/internal/agentdef/agentdef.h"

namespace runner::flowrun {

struct AgentCall {
  agentdef::Def Def;
  std::string Prompt;             // the whole instruction of the run
  std::vector<std::string> Outs;  // the output names the step declares
  std::string Dir;                // the run's project folder
};

}  // namespace runner::flowrun
