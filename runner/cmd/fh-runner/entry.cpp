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

bool isHelpWord(std::string_view arg) { return arg == "-h" || arg == "--help" || arg == "help"; }

std::string_view usageText() {
  return R"(fh-runner: the local node of the vemora workbench.

Usage:
  fh-runner                  the local server when TERMINAL_ADDR is set, else a lane-mode worker
                             that polls the orchestrator queue
  fh-runner node [--control URL] [--pair CODE] [--name N] [--state FILE] [--listen ADDR]
                             the local server plus the relay to the hosted control service
  fh-runner lanes            print the lane table; with a block graph on standard input, where
                             each block may run
  fh-runner import PATH      map a folder through its language servers and print the map
  fh-runner --version        print the runner's version (also -v, version, -version)
  fh-runner --help           print this text (also -h, help)

Main settings (environment variables):
  TERMINAL_ADDR      listen address of the local server, e.g. 127.0.0.1:7681 (port 0: a free one)
  TERMINAL_TOKEN     the token every API call carries; unset: a random one, never shown
  WORKSPACES_DIR     the workspaces root (default ~/.fh/workspaces)
  RUNNER_LOG_FILE    file for the standard streams, and for the log once nobody reads standard
                     error
  RUNNER_PID_FILE    pid file, removed on the way out
  LANES_FILE         the lane table (JSON)
  ORCHESTRATOR_URL   lane mode: the orchestrator queue (default http://localhost:8081)

The log goes to standard error. Every setting, route and log: README.md at the root of the vemora
sources.
)";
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
