#pragma once

#include <string>
#include <string_view>

#include "base/env.h"

namespace fhrunner {

// The runner program's own version, apart from the product build.
inline constexpr std::string_view kRunnerVersion = "0.2.0";

// "-v", "version", "-version" or "--version", compared exactly.
bool isVersionWord(std::string_view arg);

// "-h", "--help" or "help", compared exactly.
bool isHelpWord(std::string_view arg);

// What a help word prints: the roles, the main settings and where the README is.
std::string_view usageText();

// The agent programs handed to every mode, resolved once at start.
struct AgentPrograms {
  std::string claude;
  std::string codex;
  std::string antigravity;
  std::string gemini;
};

// Each program from its variable (CLAUDE_BIN, CODEX_BIN, ANTIGRAVITY_BIN, GEMINI_BIN) in `env`
// without surrounding white space when that is not empty, else as found on the search path (or
// where per-user installers put it in the home folder), else its plain name ("claude", "codex",
// "agy", "gemini").
AgentPrograms resolveAgentBins(const base::Environment& env);

}  // namespace fhrunner
