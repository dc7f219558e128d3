#include "runner/cmd/fh-runner/entry.h"

#include "base/env.h"
#include "runner/internal/executor/codex.h"
#include "runner/internal/fleet/agents.h"

namespace fhrunner {
namespace {

std::string fromEnv(const char* key, std::string_view candidate) {
  return runner::fleet::ResolveAgentBin(base::envOr(key, ""), {std::string(candidate)});
}

}  // namespace

bool isVersionWord(std::string_view arg) {
  return arg == "-v" || arg == "version" || arg == "-version" || arg == "--version";
}

AgentPrograms resolveAgentBins() {
  AgentPrograms p;
  p.claude = fromEnv("CLAUDE_BIN", "claude");
  p.codex = runner::executor::ResolveCodexBin(base::envOr("CODEX_BIN", ""));
  p.antigravity = fromEnv("ANTIGRAVITY_BIN", "agy");
  p.gemini = fromEnv("GEMINI_BIN", "gemini");
  return p;
}

}  // namespace fhrunner
