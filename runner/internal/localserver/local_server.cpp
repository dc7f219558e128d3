#include "runner/internal/localserver/local_server.h"

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/fs.h"
#include "base/host.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/broker/capacity.h"
#include "runner/internal/broker/ledger.h"
#include "runner/internal/broker/router.h"
#include "runner/internal/fleet/agents.h"
#include "runner/internal/fleet/backlog.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/fleet/provider_snapshots.h"
#include "runner/internal/github/github_accounts.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/localserver/host_check.h"
#include "runner/internal/localserver/token.h"
#include "runner/internal/platform/platform.h"
#include "runner/internal/relay/relay.h"
#include "runner/internal/room/room.h"
#include "runner/internal/terminal/handover.h"
#include "runner/internal/terminal/server.h"
#include "runner/internal/terminal/static.h"
#include "runner/internal/terminal/transcript.h"
#include "runner/internal/wake/keeper.h"

namespace runner::localserver {

const std::vector<std::string_view> kDefaultOrigins = {
    "https://app.vemora.app", "https://vemora.app", "http://localhost:5199",
    "http://127.0.0.1:5199",  "vemora://localhost", "http://vemora.localhost",
};

namespace {

constexpr auto kOrchRequestLimit = std::chrono::seconds(30);
constexpr auto kRoomSweepEvery = std::chrono::hours(1);
constexpr auto kRoomIdleLimit = std::chrono::hours(24);

std::string joinOrigins() {
  std::string out;
  for (auto o : kDefaultOrigins) {
    if (!out.empty()) out += ",";
    out += o;
  }
  return out;
}

base::Result<std::string> homeDir() {
  std::string h = base::envOr("HOME", "");
  if (h.empty()) return base::fail(base::Error("$HOME is not defined"));
  return h;
}

// Every hour (the first one an hour after start) the room worktrees idle for a day go; a sweep
// under way when the context ends finishes with that ended context.
void sweepRoomWorktrees(const base::Context& ctx, const workspace::Manager& m,
                        const fernhold::LineLogger& log) {
  while (!ctx.waitFor(kRoomSweepEvery)) {
    auto n = m.SweepAllRoomWorktrees(ctx, kRoomIdleLimit);
    if (!n) {
      log.logf("room worktree sweep: {}", n.error());
    } else if (*n > 0) {
      log.logf("room worktrees swept: {} idle for over 24h0m0s", *n);
    }
  }
}

}  // namespace

orch::Client newOrchClient(const fernhold::Service& svc) {
  base::http::ClientOptions opts;
  opts.timeout = kOrchRequestLimit;
  return orch::New(svc.Env("ORCHESTRATOR_URL", "http://localhost:8081"),
                   svc.Env("ORCHESTRATOR_TOKEN", ""), svc.Env("FH_ORG_ID", ""),
                   std::make_shared<const base::http::Client>(opts));
}

base::Status serveTerminal(const base::Context& ctx, fernhold::Service& svc,
                           const std::string& addr, const std::string& claudeBin,
                           const std::string& codexBin, const std::string& antigravityBin,
                           const std::string& geminiBin, const std::string& workDir,
                           const fernhold::LineLogger& log,
                           const std::function<void(int port)>& onBound) {
  // Clean-ups run from the last filed to the first on every way out that returns.
  std::vector<std::function<void()>> cleanups;
  struct RunCleanups {
    std::vector<std::function<void()>>& list;
    ~RunCleanups() {
      for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
    }
  } runCleanups{cleanups};

  // The state only tells how many shells the previous build had: none is taken over, and the
  // listener is always bound afresh.
  size_t handedShells = 0;
  auto handoff = terminal::TakeHandoff([](std::string_view name) { return base::envOr(name, ""); });
  if (handoff) {
    handedShells = handoff->sessions.size();
  } else if (!handoff.error().is(terminal::kNoHandover)) {
    log.logf("handover: ignoring unusable state — {}", handoff.error().message());
  }

  auto bound = base::http::Listener::listen(addr);
  if (!bound) return base::fail(bound.error());
  if (handedShells > 0) {
    log.logf(
        "handover: the previous build listed {} live shell(s); none were taken over and the "
        "listener was bound afresh",
        handedShells);
  }
  auto listener = std::make_shared<std::optional<base::http::Listener>>(std::move(*bound));
  cleanups.push_back([listener] {
    if (*listener) (*listener)->close();
  });
  if (onBound) onBound((*listener)->port());

  auto token = terminalAuth(svc.Env("TERMINAL_TOKEN", ""), randomLocalToken);
  if (!token) return base::fail(base::wrapf(token.error(), "mint terminal token: {}"));
  if (base::trim(svc.Env("TERMINAL_TOKEN", "")).empty()) {
    log.print(
        "no TERMINAL_TOKEN given — minted a random token for this run; the token check stays "
        "on");
  }

  // The plain terminal's program; /ws starts it for every connection.
  std::string termCommand = svc.Env("TERMINAL_COMMAND", claudeBin);
  if (!base::proc::lookPath(termCommand)) {
    std::string shell = platform::DefaultShell();
    if (!shell.empty()) {
      log.logf("terminal: {} not found — opening the system shell ({}) instead",
               base::quote(termCommand), shell);
      termCommand = shell;
    }
  }

  std::vector<std::string> origins = splitCSV(svc.Env("RUNNER_ALLOWED_ORIGINS", joinOrigins()));

  auto mux = std::make_unique<base::http::Mux>();
  // Outside the route table and its guard: /ws checks origin and token itself.
  auto plain = std::make_shared<terminal::Handler>(
      terminal::NewHandler({termCommand, {}, workDir, *token, origins}));
  mux->handle("/ws", [plain](base::http::ResponseWriter& w, base::http::Request& r) {
    plain->ServeHTTP(w, r);
  });
  mux->handle("/", terminal::StaticHandler());

  std::string root = svc.Env("WORKSPACES_DIR", "");
  if (root.empty()) {
    auto home = homeDir();
    if (!home)
      svc.Fatal(base::wrapf(home.error(), "WORKSPACES_DIR unset and no home directory: {}"));
    root = base::fs::join(*home, ".fh", "workspaces");
  }

  int64_t slots = svc.EnvInt("FLEET_SLOTS", 3);
  if (slots < 1) slots = 3;

  auto manager = std::make_shared<workspace::Manager>(workspace::Manager{root});

  fleet::AgentBinaries bins{claudeBin, codexBin, antigravityBin, geminiBin,
                            fleet::ResolveAgentBin(svc.Env("GROK_BIN", ""), {"grok"})};

  auto orchestrator = std::make_shared<const orch::Client>(newOrchClient(svc));
  std::shared_ptr<fleet::Dispatcher> dispatcher =
      fleet::NewDispatcher(manager,
                           [orchestrator](const base::Context& c, const std::string& taskId,
                                          const fleet::ResultMap& result) {
                             return orchestrator->PostResult(c, taskId, result);
                           },
                           claudeBin, codexBin, slots, {antigravityBin, geminiBin, bins.Grok});

  std::vector<httpapi::ServerOption> options;
  options.push_back(httpapi::WithAllowedOrigins(origins));

  std::string ledgerPath = svc.Env("USAGE_LEDGER_PATH", "");
  if (ledgerPath.empty()) {
    if (auto p = broker::DefaultLedgerPath()) ledgerPath = *p;
  }
  if (!ledgerPath.empty()) {
    if (auto ledger = broker::OpenFileLedger(ledgerPath); !ledger) {
      log.logf("usage ledger disabled: {}", ledger.error());
    } else {
      dispatcher->setLedger(*ledger);
      options.push_back(httpapi::WithLedger(*ledger));
    }
  }

  // The service token comes from the environment only: rooms act for the machine's owner.
  std::string controlURL = svc.Env("VEMORA_CONTROL_URL", "");
  if (base::trimView(controlURL).empty()) controlURL = std::string(relay::kDefaultControlURL);
  if (auto rooms = room::New(controlURL, svc.Env("VEMORA_M2M_TOKEN", ""))) {
    std::string node = svc.Env("VEMORA_NODE_NAME", "");
    options.push_back(httpapi::WithRoom(rooms));
    options.push_back(
        httpapi::WithRoomAuthor("runner/" + (node.empty() ? base::hostName() : node)));
  }

  // Its own end as well as the run context's, for the ways out that return before serving.
  std::pair<base::Context, base::CancelFunc> sweep = base::withCancel(ctx);
  auto sweeper = std::make_shared<std::jthread>(
      [sweepCtx = sweep.first, manager, &log] { sweepRoomWorktrees(sweepCtx, *manager, log); });
  cleanups.push_back([sweeper, stop = sweep.second] {
    stop();
    sweeper->join();
  });

  auto capacity = std::make_shared<broker::Capacity>();
  dispatcher->setCapacity(capacity);
  options.push_back(httpapi::WithCapacity(capacity));
  auto router = std::make_shared<broker::Router>();
  dispatcher->setRouter(router);
  dispatcher->setSnapshots([capacity, bins](const base::Context& c) {
    return fleet::ProviderSnapshots(c, capacity.get(), bins);
  });
  options.push_back(httpapi::WithRouter(router));

  // The economy's files, and their settings, exist only with a home folder.
  if (auto home = homeDir()) {
    std::string vemora = base::fs::join(*home, ".vemora");
    options.push_back(
        httpapi::WithEconomy(svc.Env("ECONOMY_CONFIG_PATH", base::fs::join(vemora, "economy.json")),
                             svc.Env("PRICE_TABLE_PATH", base::fs::join(vemora, "prices.json"))));
  }

  // Filed before the server's Close, so on the way out it stops after the server has closed and
  // before the listener does.
  std::string awakePath = svc.Env("STAY_AWAKE_PATH", "");
  if (awakePath.empty()) awakePath = wake::DefaultPolicyPath();
  std::shared_ptr<wake::Keeper> keeper = wake::NewKeeper(awakePath);
  keeper->Start();
  cleanups.push_back([keeper] { keeper->Stop(); });
  if (wake::Status st = keeper->Status(); st.Enabled) {
    log.logf("stay awake: on (holding={}, on AC={}, battery too={})", st.Holding, st.OnAC,
             st.OnBatteryToo);
  }
  options.push_back(httpapi::WithStayAwake(keeper));

  // Transcripts need a home folder: DefaultDir is empty without one and without the setting.
  if (std::string folder = terminal::Store::DefaultDir(); !folder.empty()) {
    auto store = terminal::Store::NewStore(folder);
    if (!store) {
      log.logf("terminal: transcripts OFF — {}", store.error());
    } else if (*store) {
      options.push_back(httpapi::WithTerminalTranscripts(*store));
      log.logf("terminal: transcripts in {} (owner-only)", folder);
      if (int sealed = (*store)->SealOrphans(std::chrono::system_clock::now()); sealed > 0) {
        log.logf("terminal: {} session(s) outlived their runner — closing their records now",
                 sealed);
      }
    }
  }

  auto backlog = std::make_shared<fleet::Backlog>(fleet::dispatchOf(dispatcher),
                                                  svc.EnvInt("BACKLOG_PARALLEL", 1),
                                                  svc.EnvInt("BACKLOG_RESERVE", 1));
  std::pair<base::Context, base::CancelFunc> backlogLife = base::withCancel(ctx);
  auto backlogSweep = std::make_shared<std::jthread>(
      [sweepCtx = backlogLife.first, backlog] { backlog->Sweep(sweepCtx); });
  cleanups.push_back([backlogSweep, stop = backlogLife.second] {
    stop();
    backlogSweep->join();
  });
  options.push_back(httpapi::WithBacklog(backlog));

  if (auto accounts = github::NewAccountStore(); !accounts) {
    log.logf("github accounts: profiles are off: {}", accounts.error());
  } else {
    if ((*accounts)->VaultKind() == "file") {
      log.print(
          "github accounts: no Secret Service answers on the session bus — tokens are kept in a "
          "private file (~/.vemora/github-tokens.json, owner-only)");
    }
    options.push_back(httpapi::WithGitHubAccounts(*accounts));
  }

  // The first probe runs while the rest starts; health answers never wait for it.
  fleet::WarmAgents(bins);

  std::shared_ptr<httpapi::Server> server =
      httpapi::NewServer(manager, *token, bins, dispatcher, std::move(options));
  cleanups.push_back([server] { server->Close(); });
  // The keeper may tick once more after the server is gone; a weak link keeps that harmless.
  keeper->WithBusy([weak = std::weak_ptr<httpapi::Server>(server)]() -> int64_t {
    auto s = weak.lock();
    return s ? s->Busy() : 0;
  });

  server->Register(*mux);

  auto [removePid, pidStatus] = writePidFile(svc.Env("RUNNER_PID_FILE", ""));
  if (!pidStatus) log.logf("pid file: {}", pidStatus.error().message());
  cleanups.push_back(removePid);

  log.logf(
      "terminal mode; agents=(claude:{} codex:{} google:{} gemini:{} grok:{}) + workspaces + "
      "fleet({} slots) at http://{} (auth={}, workdir={}, workspaces={})",
      bins.Claude, bins.Codex, bins.GoogleAI, bins.Gemini, bins.Grok, slots, (*listener)->address(),
      !token->empty(), base::quote(workDir), base::quote(root));

  std::shared_ptr<base::http::Mux> routes = std::move(mux);
  base::http::Handler checked = hostChecked(
      addr, *routes,
      [routes](base::http::ResponseWriter& w, base::http::Request& r) { routes->serveHTTP(w, r); });
  // Active requests get up to 10 s once the context ends.
  base::Status served = svc.RunListener(
      ctx, std::move(**listener),
      [routes, checked](base::http::ResponseWriter& w, base::http::Request& r) { checked(w, r); });
  listener->reset();
  return served;
}

}  // namespace runner::localserver
