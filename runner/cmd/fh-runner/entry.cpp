#include "runner/cmd/fh-runner/entry.h"

#include "runner/internal/executor/codex.h"
#include "runner/internal/fleet/agents.h"

namespace fhrunner {
namespace {

std::string fromEnv(const base::Environment& env, const char* key, std::string_view candidate) {
  return runner::fleet::ResolveAgentBin(env.get(key), {std::string(candidate)}, env.get("HOME"));
}

}  // namespace

bool isVersionWord(std::string_view arg) {
  return arg == "-v" || arg == "version" || arg == "-version" || arg == "--version";
}

AgentPrograms resolveAgentBins(const base::Environment& env) {
  AgentPrograms p;
  p.claude = fromEnv(env, "CLAUDE_BIN", "claude");
  p.codex = runner::executor::ResolveCodexBin(env.get("CODEX_BIN"), env.get("PATH"));
  p.antigravity = fromEnv(env, "ANTIGRAVITY_BIN", "agy");
  p.gemini = fromEnv(env, "GEMINI_BIN", "gemini");
  return p;
}

}  // namespace fhrunner
