#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace runner::fleet {

// Paths of the agent command-line tools.
struct AgentBinaries {
  std::string Claude;
  std::string Codex;
  std::string GoogleAI;  // the Antigravity program
  std::string Gemini;
  std::string Grok;

  bool operator==(const AgentBinaries&) const = default;
};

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

// Agent name ("claude", "codex", "gemini", "grok") to its capability.
using AgentMap = std::map<std::string, AgentCapability>;

// Agent name ("claude", "codex", "gemini", "grok") to its capability, and the age of that data
// in milliseconds (-1 when there is none yet).
struct AgentsView {
  AgentMap agents;
  int64_t ageMs = -1;
};

}  // namespace runner::fleet
