#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace runner::workspace {

// What the runner knows of one agent command-line tool.
struct AgentCapability {
  bool installed = false;
  bool authenticated = false;
  std::string authMethod;
  std::string version;
  std::string runtime;
  bool loginSupported = false;
  bool logoutSupported = false;
  std::string note;

  // `installed` always; the others only when set.
  base::json::Value toJSON() const;
};

// Agent name ("claude", "codex", "gemini", "grok") to its capability, and the age of that data
// in milliseconds (-1 when there is none yet).
struct AgentsView {
  std::map<std::string, AgentCapability> agents;
  int64_t ageMs = -1;
};

}  // namespace runner::workspace
