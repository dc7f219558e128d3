#include "runner/internal/localserver/local_server.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/http/client.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "runner/internal/localserver/assembly.h"
#include "runner/internal/localserver/host_check.h"
#include "runner/internal/localserver/local_services.h"

namespace runner::localserver {

const std::vector<std::string_view> kDefaultOrigins = {
    "https://app.vemora.app", "https://vemora.app", "http://localhost:5199",
    "http://127.0.0.1:5199",  "vemora://localhost", "http://vemora.localhost",
};

namespace {

constexpr auto kOrchRequestLimit = std::chrono::seconds(30);

}  // namespace

orch::Client newOrchClient(const base::Environment& settings) {
  base::http::ClientOptions opts;
  opts.timeout = kOrchRequestLimit;
  return orch::New(settings.getOr("ORCHESTRATOR_URL", "http://localhost:8081"),
                   settings.get("ORCHESTRATOR_TOKEN"), settings.get("FH_ORG_ID"),
                   std::make_shared<const base::http::Client>(opts));
}

base::Status serveTerminal(const base::Context& ctx, fernhold::Service& svc,
                           const Settings& settings, const std::string& addr,
                           const std::string& claudeBin, const std::string& codexBin,
                           const std::string& antigravityBin, const std::string& geminiBin,
                           const std::string& workDir, const fernhold::LineLogger& log,
                           const std::function<void(int port)>& onBound,
                           const OnServing& onServing) {
  // Every part that needs taking down is a local owner, so on every way out that returns they go
  // from the last built to the first: the pid file, the server, the services (browser sessions,
  // keeper and journal mirror among them, after the server has closed), the listener.
  size_t handedShells = readHandover(settings, log);
  auto listener = BoundListener::bind(addr, handedShells, log, onBound);
  if (!listener) return base::fail(listener.error());
  auto token = mintToken(settings, log);
  if (!token) return base::fail(token.error());

  Home home = homeDir(settings);
  ServerOptions options;
  PlainTerminal plain = buildPlainTerminal(settings, claudeBin, workDir, *token, log, options);
  std::shared_ptr<workspace::Manager> manager = buildWorkspaces(settings, home);
  AgentTools agents =
      buildAgentTools(settings, home, claudeBin, codexBin, antigravityBin, geminiBin);
  Dispatch dispatch = buildDispatcher(settings, manager, agents.bins);
  std::unique_ptr<Services> services =
      assembleServices(ctx, settings, home, log, manager, agents, dispatch.dispatcher, options);
  warmAgents(agents, options);
  ServerPart server(manager, *token, agents.bins, dispatch.dispatcher, std::move(options),
                    services->keeper(), *plain.mux);
  PidFile pidFile(settings, log);

  const fleet::AgentBinaries& bins = agents.bins;
  log.logf(
      "terminal mode; agents=(claude:{} codex:{} google:{} gemini:{} grok:{}) + workspaces + "
      "fleet({} slots) at http://{} (auth={}, workdir={}, workspaces={})",
      bins.Claude, bins.Codex, bins.GoogleAI, bins.Gemini, bins.Grok, dispatch.slots,
      listener->address(), !token->empty(), base::quote(workDir), base::quote(manager->Root));
  if (onServing) {
    onServing("http://" + listener->address() + "/?token=" + base::http::queryEscape(*token));
  }

  // The routes go before the owners, as soon as serving ends.
  std::shared_ptr<base::http::Mux> routes = std::move(plain.mux);
  base::http::Handler checked = hostChecked(
      addr, *routes,
      [routes](base::http::ResponseWriter& w, base::http::Request& r) { routes->serveHTTP(w, r); });
  // Active requests get up to 10 s once the context ends.
  return svc.RunListener(
      ctx, listener->take(),
      [routes, checked](base::http::ResponseWriter& w, base::http::Request& r) { checked(w, r); },
      [routes](std::string_view method, std::string_view target) {
        return routes->quick(method, target);
      });
}

}  // namespace runner::localserver
