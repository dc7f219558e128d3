#include "runner/cmd/fh-runner/entry.h"

#include <cstdlib>

#include "runner/internal/executor/codex.h"
#include "runner/internal/fleet/agents.h"

namespace fhrunner {
namespace {

std::string fromEnv(const char* key, std::string_view candidate) {
  const char* v = std::getenv(key);
  return runner::fleet::ResolveAgentBin(v ? v : "", {std::string(candidate)});
}

}  // namespace

bool isVersionWord(std::string_view arg) {
  return arg == "-v" || arg == "version" || arg == "-version" || arg == "--version";
}

AgentPrograms resolveAgentBins() {
  AgentPrograms p;
  p.claude = fromEnv("CLAUDE_BIN", "claude");
  const char* codex = std::getenv("CODEX_BIN");
  p.codex = runner::executor::ResolveCodexBin(codex ? codex : "");
  p.antigravity = fromEnv("ANTIGRAVITY_BIN", "agy");
  p.gemini = fromEnv("GEMINI_BIN", "gemini");
  return p;
}

}  // namespace fhrunner
