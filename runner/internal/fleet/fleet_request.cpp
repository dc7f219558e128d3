#include "runner/internal/fleet/fleet_request.h"

#include "runner/internal/fleet/key_rails.h"

namespace runner::fleet {

base::Result<std::string> railDriver(bool mayRoute, const agentdef::Def& def,
                                     const vemcode::Access& facade) {
  const std::string& rail = def.rail;
  if (rail.empty() || rail == "subscription") return std::string("claude-cli");
  if (rail == "auto") return std::string(mayRoute ? "auto" : "claude-cli");
  if (rail == "sdk" || rail == "byok") {
    // A missing key or token shows before any run is made.
    if (auto cred = keyRailCredential(rail, facade); !cred) {
      return base::fail(base::wrapf(cred.error(), "agent {}: {}", base::quote(def.name)));
    }
    return "api-" + rail;
  }
  return base::fail(base::errorf("agent {} asks for the unknown rail {}", base::quote(def.name),
                                 base::quote(rail)));
}

base::Result<RunRequest> fleetRequest(const std::string& repoId, bool mayRoute,
                                      const flowrun::AgentCall& call,
                                      const vemcode::Access& facade) {
  auto driver = railDriver(mayRoute, call.Def, facade);
  if (!driver) return base::fail(driver.error());
  RunRequest req;
  req.repoId = repoId;
  req.scope.instruction = call.Prompt;
  req.driver = std::move(*driver);
  req.isolation = call.Def.isolation;
  req.readOnly = call.Def.readOnly;
  req.model = call.Def.model;
  return req;
}

}  // namespace runner::fleet
