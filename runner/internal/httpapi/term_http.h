#pragma once

// The pieces of the terminal routes that decide what a new terminal runs: its arguments, its
// folder, its desk label and its environment.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runner/internal/fleet/agent_capability.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/runnerenv/runnerenv.h"
#include "runner/internal/worlds/manager.h"

namespace runner::terminal {
class Registry;
class Store;
}  // namespace runner::terminal

namespace runner::cdpgate {
class Gate;
}

namespace runner::httpapi {

// The terminal WebSocket of a workspace and its live and recorded sessions.
class TermHttp : public HttpFeature {
 public:
  // Without a gate terminals get no DevTools door; without worlds, no world variables.
  TermHttp(std::shared_ptr<workspace::Manager> m, fleet::AgentBinaries bins,
           std::shared_ptr<terminal::Registry> terms, std::shared_ptr<terminal::Store> transcripts,
           std::shared_ptr<cdpgate::Gate> gate = nullptr,
           std::shared_ptr<worlds::Worlds> worlds = nullptr)
      : m_(std::move(m)),
        bins_(std::move(bins)),
        terms_(std::move(terms)),
        transcripts_(std::move(transcripts)),
        gate_(std::move(gate)),
        worlds_(std::move(worlds)) {}

  std::vector<Route> routes() override;
  void handleTerm(W& w, R& r);
  void handleTermList(W& w, R& r);
  void handleTermClose(W& w, R& r);
  void handleTermLog(W& w, R& r);
  void handleTermRecord(W& w, R& r);
  void handleTermRecords(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  fleet::AgentBinaries bins_;
  std::shared_ptr<terminal::Registry> terms_;
  std::shared_ptr<terminal::Store> transcripts_;
  std::shared_ptr<cdpgate::Gate> gate_;
  std::shared_ptr<worlds::Worlds> worlds_;
};

// The argument list of a terminal kind, or the validation error the client is told.
base::Result<std::vector<std::string>> agentArgs(std::string_view cmd, std::string_view resume,
                                                 std::string_view model);
bool isSessionID(std::string_view s);
bool isModelName(std::string_view s);
// Only ASCII letters, digits and "-_.:", at most 64 of them.
std::string deskLabel(std::string_view raw);
// The folder cwd names (relative ones below ws) and whether it lies inside ws, lexically.
std::pair<std::string, bool> insideWorkspace(const std::string& ws, const std::string& cwd);
// The environment of a new terminal: the browser door and the lane port appended, then the
// world's variables laid over.
std::vector<std::string> terminalEnv(std::vector<std::string> env, const std::string& door,
                                     int lanePort, const std::map<std::string, std::string>& world);
using runnerenv::overrideEnv;

}  // namespace runner::httpapi
