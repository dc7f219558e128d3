#pragma once

// Agent definitions: a project names reusable agents in its folder .vemora/agents, one YAML file
// per agent (<name>.yaml). Every error text reaches people unchanged, so each names the agent and,
// where a file exists, its path.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runner::agentdef {

struct Def {
  std::string name;  // always the name it was loaded under
  std::string prompt;
  std::string model;
  std::vector<std::string> tools;
  bool readOnly = false;
  std::string isolation;  // "worktree" or "inplace" once loaded
  std::string description;
  std::string rail;  // "auto", "subscription", "byok" or "sdk" once loaded
};

// The project folder's .vemora/agents.
std::string Dir(const std::string& project);
// The definition names of the folder in byte order; a missing folder lists nothing.
base::Result<std::vector<std::string>> List(const std::string& folder);
// The definition with its defaults filled in; only the first failure is reported.
base::Result<Def> Load(const std::string& folder, std::string_view name);
// Refuses a name that is empty or not a single file name.
base::Status validName(std::string_view name);

}  // namespace runner::agentdef
