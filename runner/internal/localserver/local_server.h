#pragma once

// The composition root of the runner's local server.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "fernhold/service.h"
#include "runner/internal/orch/orch.h"

namespace runner::localserver {

// The browser origins admitted when RUNNER_ALLOWED_ORIGINS is unset, in this order: the hosted
// web IDE's two origins, the local development origins on port 5199, and the two origins of the
// desktop program's own pages.
extern const std::vector<std::string_view> kDefaultOrigins;

class Settings;

// Gets the address of the terminal page, token included, once the server is about to serve.
using OnServing = std::function<void(const std::string& pageAddress)>;

// The orchestrator client from the settings ORCHESTRATOR_URL (default "http://localhost:8081"),
// ORCHESTRATOR_TOKEN and FH_ORG_ID, with a 30 s limit per request. Logs nothing, cannot fail.
orch::Client newOrchClient(const base::Environment& settings);

// Binds the listen address, fixes the token, builds the workspace server with its routes,
// writes the pid file, logs the address actually bound (a port of 0 picks a free one) and
// serves until the context ends; then takes the parts down from the last
// made to the first. Returns no error after an orderly stop, else the error that ended the start
// (bind, token) or the serving. A missing home folder without WORKSPACES_DIR and a malformed
// integer setting end the process inside the call. `onBound`, when given, gets the bound port as
// soon as the listener holds it; `onServing`, when given, the page address once the start has
// succeeded. Every setting, the home folder (HOME) among them, comes from `settings`, over the
// service `svc`.
base::Status serveTerminal(const base::Context& ctx, fernhold::Service& svc,
                           const Settings& settings, const std::string& addr,
                           const std::string& claudeBin, const std::string& codexBin,
                           const std::string& antigravityBin, const std::string& geminiBin,
                           const std::string& workDir, const fernhold::LineLogger& log,
                           const std::function<void(int port)>& onBound = {},
                           const OnServing& onServing = {});

}  // namespace runner::localserver
