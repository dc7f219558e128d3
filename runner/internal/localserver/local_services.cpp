#include "runner/internal/localserver/local_services.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/host.h"
#include "base/http/client.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/brains/brains.h"
#include "runner/internal/broker/capacity.h"
#include "runner/internal/broker/ledger.h"
#include "runner/internal/broker/router.h"
#include "runner/internal/browserpool/playwright.h"
#include "runner/internal/companion/memory_store.h"
#include "runner/internal/control/control.h"
#include "runner/internal/docker/docker.h"
#include "runner/internal/fleet/provider_snapshots.h"
#include "runner/internal/github/github_accounts.h"
#include "runner/internal/github/github_identity.h"
#include "runner/internal/journal/sessions.h"
#include "runner/internal/lanes/config.h"
#include "runner/internal/lanes/registry.h"
#include "runner/internal/localserver/local_server.h"
#include "runner/internal/localserver/token.h"
#include "runner/internal/localserver/workspaces_root.h"
#include "runner/internal/orch/orch.h"
#include "runner/internal/platform/platform.h"
#include "runner/internal/room/room.h"
#include "runner/internal/terminal/handover.h"
#include "runner/internal/terminal/server.h"
#include "runner/internal/terminal/static.h"
#include "runner/internal/terminal/transcript.h"
#include "runner/internal/wake/logind.h"
#include "runner/internal/workspace/sessions.h"

namespace runner::localserver {

namespace {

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

// The home folder as the packages' default paths take it: empty when there is none.
std::string_view homeOr(const Home& home) { return home ? std::string_view(*home) : ""; }

}  // namespace

void ServerOptions::add(std::string name, httpapi::ServerOption option) {
  names_.push_back(std::move(name));
  options_.push_back(std::move(option));
}

std::vector<httpapi::ServerOption> ServerOptions::take() {
  names_.clear();
  return std::exchange(options_, {});
}

Settings::Settings(const fernhold::Service& svc, base::Environment env)
    : svc_(svc), env_(std::move(env)) {}

Settings::Settings(const fernhold::Service& svc, Lookup lookup)
    : Settings(svc, base::Environment::over(std::move(lookup))) {}

std::string Settings::Env(std::string_view key, std::string_view def) const {
  return env_.getOr(key, def);
}

int64_t Settings::EnvInt(std::string_view key, int64_t def) const {
  return svc_.EnvIntValue(key, env_.get(key), def);
}

Home homeDir(const Settings& settings) {
  std::string h = settings.Env("HOME", "");
  if (h.empty()) return base::fail(base::Error("$HOME is not defined"));
  return h;
}

size_t readHandover(const Settings& settings, const fernhold::LineLogger& log) {
  // The state only tells how many shells the previous build had: none is taken over, and the
  // listener is always bound afresh.
  auto handoff = terminal::TakeHandoff(settings.lookup());
  if (handoff) return handoff->sessions.size();
  if (!handoff.error().is(terminal::kNoHandover)) {
    log.logf("handover: ignoring unusable state — {}", handoff.error().message());
  }
  return 0;
}

BoundListener::BoundListener(base::http::Listener listener)
    : listener_(std::make_unique<base::http::Listener>(std::move(listener))) {}

BoundListener::~BoundListener() {
  if (listener_) listener_->close();
}

base::Result<BoundListener> BoundListener::bind(const std::string& addr, size_t handedShells,
                                                const fernhold::LineLogger& log,
                                                const std::function<void(int port)>& onBound) {
  auto bound = base::http::Listener::listen(addr);
  if (!bound) return base::fail(bound.error());
  if (handedShells > 0) {
    log.logf(
        "handover: the previous build listed {} live shell(s); none were taken over and the "
        "listener was bound afresh",
        handedShells);
  }
  BoundListener out(std::move(*bound));
  if (onBound) onBound(out.listener_->port());
  return out;
}

base::http::Listener BoundListener::take() {
  base::http::Listener l = std::move(*listener_);
  listener_.reset();
  return l;
}

base::Result<std::string> mintToken(const Settings& settings, const fernhold::LineLogger& log) {
  auto token = terminalAuth(settings.Env("TERMINAL_TOKEN", ""), randomLocalToken);
  if (!token) return base::fail(base::wrapf(token.error(), "mint terminal token: {}"));
  if (base::trim(settings.Env("TERMINAL_TOKEN", "")).empty()) {
    log.print(
        "no TERMINAL_TOKEN given — minted a random token for this run; the token check stays "
        "on");
  }
  return token;
}

PlainTerminal buildPlainTerminal(const Settings& settings, const std::string& claudeBin,
                                 const std::string& workDir, const std::string& token,
                                 const fernhold::LineLogger& log, ServerOptions& options) {
  // The plain terminal's program; /ws starts it for every connection.
  std::string termCommand = settings.Env("TERMINAL_COMMAND", claudeBin);
  if (!base::proc::lookPath(termCommand)) {
    std::string shell = platform::DefaultShell(settings.Env("SHELL", ""));
    if (!shell.empty()) {
      log.logf("terminal: {} not found — opening the system shell ({}) instead",
               base::quote(termCommand), shell);
      termCommand = shell;
    }
  }

  std::vector<std::string> origins =
      splitCSV(settings.Env("RUNNER_ALLOWED_ORIGINS", joinOrigins()));

  PlainTerminal out{std::make_unique<base::http::Mux>()};
  // Outside the route table and its guard: /ws checks origin and token itself.
  auto plain = std::make_shared<terminal::Handler>(
      terminal::NewHandler({termCommand, {}, workDir, token, origins}));
  out.mux->handle("/ws", [plain](base::http::ResponseWriter& w, base::http::Request& r) {
    plain->ServeHTTP(w, r);
  });
  out.mux->handle("/", terminal::StaticHandler());
  options.add("WithAllowedOrigins", httpapi::WithAllowedOrigins(std::move(origins)));
  return out;
}

std::shared_ptr<workspace::Manager> buildWorkspaces(const Settings& settings, const Home& home) {
  std::string root = settings.Env("WORKSPACES_DIR", "");
  const bool fromHome = root.empty();
  if (fromHome) {
    if (!home) {
      settings.service().Fatal(
          base::wrapf(home.error(), "WORKSPACES_DIR unset and no home directory: {}"));
    }
    root = base::fs::join(*home, ".fh", "workspaces");
  }
  // Refused now, not at the first workspace made under it.
  if (auto why = unusableRoot(root)) {
    settings.service().Fatal(base::Error(
        fromHome ? fmt::format("WORKSPACES_DIR unset and the workspaces root in the home folder, "
                               "{}, {}",
                               base::quote(root), *why)
                 : fmt::format("WORKSPACES_DIR {} {}", base::quote(root), *why)));
  }
  auto m = std::make_shared<workspace::Manager>(workspace::Manager{root});
  m->Home = std::string(homeOr(home));
  m->Env = settings.environment();
  workspace::sessionRoots = [h = m->Home] { return journal::DefaultSessionRoots(h); };
  return m;
}

AgentTools buildAgentTools(const Settings& settings, const Home& home, const std::string& claudeBin,
                           const std::string& codexBin, const std::string& antigravityBin,
                           const std::string& geminiBin) {
  return {
      {claudeBin, codexBin, antigravityBin, geminiBin,
       fleet::ResolveAgentBin(settings.Env("GROK_BIN", ""), {"grok"}, std::string(homeOr(home)))},
      std::make_shared<fleet::AgentCache>()};
}

Dispatch buildDispatcher(const Settings& settings,
                         const std::shared_ptr<workspace::Manager>& manager,
                         const fleet::AgentBinaries& bins) {
  int64_t slots = settings.EnvInt("FLEET_SLOTS", 3);
  if (slots < 1) slots = 3;
  auto orchestrator = std::make_shared<const orch::Client>(newOrchClient(settings.environment()));
  return {slots, fleet::NewDispatcher(
                     manager,
                     [orchestrator](const base::Context& c, const std::string& taskId,
                                    const fleet::ResultMap& result) {
                       return orchestrator->PostResult(c, taskId, result);
                     },
                     bins.Claude, bins.Codex, slots, {bins.GoogleAI, bins.Gemini, bins.Grok})};
}

TaskWorlds::TaskWorlds(const Home& home, ServerOptions& options) {
  if (!home) return;
  manager_ = worlds::NewManager(base::fs::join(*home, ".vemora"), *home);
  options.add("WithWorlds", httpapi::WithWorlds(manager_));
}

TaskWorlds::~TaskWorlds() {
  if (manager_) manager_->Close();
}

std::string connectDocker(const Settings& settings, const Home& home, ServerOptions& options) {
  std::string socket = docker::SocketPath(settings.lookup(), homeOr(home));
  if (socket.empty()) {
    options.add(
        "WithoutService",
        httpapi::WithoutService("docker", docker::NoSocketReason(settings.lookup(), homeOr(home))));
    return socket;
  }
  options.add("WithDocker", httpapi::WithDocker(std::make_shared<docker::Client>(
                                socket, std::chrono::seconds(10))));
  return socket;
}

std::map<std::string, std::string> korvelProviderEnv(const Settings& settings) {
  std::map<std::string, std::string> out;
  for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "ZEROENTROPY_API_KEY",
                           "VOYAGE_API_KEY", "GOOGLE_GENERATIVE_AI_API_KEY", "OPENROUTER_API_KEY",
                           "OLLAMA_BASE_URL", "LLAMA_SERVER_BASE_URL"}) {
    std::string v = settings.Env(name, "");
    if (!v.empty()) out[name] = v;
  }
  return out;
}

void connectBrains(const Settings& settings, const std::string& socket, ServerOptions& options) {
  if (socket.empty()) return;
  std::string postgres = settings.Env("KORVEL_HOST_POSTGRES", "");
  if (postgres.empty()) return;
  brains::Config cfg;
  cfg.Postgres = postgres;
  cfg.Image = settings.Env("KORVEL_HOST_IMAGE", cfg.Image);
  cfg.PostgresSuperuser = settings.Env("KORVEL_HOST_PG_USER", cfg.PostgresSuperuser);
  cfg.PostgresPassword = settings.Env("KORVEL_HOST_PG_PASSWORD", "");
  cfg.Network = settings.Env("KORVEL_HOST_NETWORK", cfg.Network);
  cfg.EmbeddingModel = settings.Env("KORVEL_HOST_EMBEDDING_MODEL", cfg.EmbeddingModel);
  cfg.EmbeddingDimensions =
      settings.EnvInt("KORVEL_HOST_EMBEDDING_DIMENSIONS", cfg.EmbeddingDimensions);
  cfg.ProviderEnv = korvelProviderEnv(settings);
  cfg.PortFrom = settings.EnvInt("KORVEL_HOST_PORT_FROM", cfg.PortFrom);
  cfg.PortTo = settings.EnvInt("KORVEL_HOST_PORT_TO", cfg.PortTo);
  auto client = std::make_shared<docker::Client>(socket, std::chrono::seconds(10));
  // The engine adapter borrows the client; the deleter keeps it alive as long as the adapter.
  auto engine = std::shared_ptr<brains::Engine>(new brains::ClientEngine(*client),
                                                [client](brains::Engine* e) { delete e; });
  options.add("WithBrains", httpapi::WithBrains(std::make_shared<brains::Manager>(
                                std::move(cfg), std::move(engine))));
}

void openUsageLedger(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
                     fleet::Dispatcher& dispatcher, ServerOptions& options) {
  std::string ledgerPath = settings.Env("USAGE_LEDGER_PATH", "");
  if (ledgerPath.empty()) {
    if (auto p = broker::DefaultLedgerPath(homeOr(home))) ledgerPath = *p;
  }
  if (ledgerPath.empty()) return;
  if (auto ledger = broker::OpenFileLedger(ledgerPath); !ledger) {
    log.logf("usage ledger disabled: {}", ledger.error());
  } else {
    dispatcher.setLedger(*ledger);
    options.add("WithLedger", httpapi::WithLedger(*ledger));
  }
}

void openCompanionMemory(const Settings& settings, const Home& home,
                         const fernhold::LineLogger& log, ServerOptions& options) {
  std::string path = settings.Env("MEMORY_LEDGER_PATH", "");
  if (path.empty()) {
    if (auto p = companion::DefaultMemoryPath(homeOr(home))) path = *p;
  }
  if (path.empty()) return;
  if (auto store = companion::OpenFileMemory(path); !store) {
    log.logf("local memory disabled: {}", store.error());
  } else {
    options.add("WithMemory", httpapi::WithMemory(*store));
  }
}

ControlAccess readControlAccess(const Settings& settings) {
  ControlAccess c;
  c.url = settings.Env("VEMORA_CONTROL_URL", "");
  if (base::trimView(c.url).empty()) c.url = std::string(control::kDefaultControlURL);
  // The service token comes from the environment only: these act for the machine's owner.
  c.token = settings.Env("VEMORA_M2M_TOKEN", "");
  return c;
}

JournalPart::JournalPart(const Settings& settings, const Home& home,
                         const fernhold::LineLogger& log, const ControlAccess& control,
                         ServerOptions& options) {
  auto path = journal::DefaultPath(homeOr(home));
  if (!path) {
    log.logf("journal disabled: {}", path.error());
    return;
  }
  auto store = journal::Open(*path);
  if (!store) {
    log.logf("journal disabled ({}): {}", *path, store.error());
    return;
  }
  if (!base::trimView(control.token).empty() && !base::http::credentialsMayGo(control.url)) {
    log.print(
        "journal mirror off: the control URL must use https (plain http only to this machine)");
  } else {
    mirror_ = journal::NewMirror(control.url, control.token, settings.Env("VEMORA_NODE_NAME", ""),
                                 [log](std::string_view line) { log.print(line); });
    if (mirror_) log.logf("journal mirrors into shared memory at {}", mirror_->base());
  }
  options.add("WithJournal",
              httpapi::WithJournal(std::make_shared<journal::Mirrored>(*store, mirror_)));
  options.add("WithJournalPath", httpapi::WithJournalPath(*path));
}

JournalPart::~JournalPart() {
  if (mirror_) mirror_->Close();
}

void joinRooms(const Settings& settings, const ControlAccess& control, ServerOptions& options) {
  if (auto rooms = room::New(control.url, control.token)) {
    std::string node = settings.Env("VEMORA_NODE_NAME", "");
    options.add("WithRoom", httpapi::WithRoom(rooms));
    options.add("WithRoomAuthor",
                httpapi::WithRoomAuthor("runner/" + (node.empty() ? base::hostName() : node)));
  }
}

void loadLanes(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
               ServerOptions& options) {
  // A copy: the lane drivers keep reading it (their key settings) as long as the server lives.
  lanes::Getenv lookup = settings.lookup();
  // A table the user named that cannot serve is named back, in the log and on the lane routes.
  const std::string file = base::trim(lookup("LANES_FILE"));
  auto disabled = [&](const base::Error& e) {
    std::string why = file.empty() ? "lane table disabled: " + e.message()
                                   : fmt::format("lane table disabled: LANES_FILE {}: {}",
                                                 base::quote(file), e.message());
    log.print(why);
    options.add("WithoutService", httpapi::WithoutService("lanes", std::move(why)));
  };
  auto table = lanes::Load(lookup);
  if (!table) return disabled(table.error());
  if (table->lanes.empty()) {
    if (!file.empty()) return disabled(base::Error("the table has no lanes"));
    log.print(
        "no lanes configured — /lanes answers 503 until LANES_FILE or LOCAL_LLM_*/CLOUD_LLM_* are "
        "set");
    return;
  }
  auto registry =
      lanes::BuildWith(*table, lookup, {},
                       lanes::FileStores(std::string(homeOr(home)),
                                         [log](const std::string& line) { log.print(line); }),
                       [log](const base::Error& e) { log.logf("approval queue state: {}", e); });
  if (!registry) return disabled(registry.error());
  options.add("WithLanes", httpapi::WithLanes(*registry));
  options.add("WithApprovals", httpapi::WithApprovals((*registry)->HumanQueues()));
}

RoomWorktreeSweeper::RoomWorktreeSweeper(const base::Context& ctx,
                                         std::shared_ptr<const workspace::Manager> manager,
                                         const fernhold::LineLogger& log) {
  // Its own end as well as the run context's, for the ways out that return before serving.
  std::pair<base::Context, base::CancelFunc> sweep = base::withCancel(ctx);
  stop_ = std::move(sweep.second);
  thread_ = std::jthread([sweepCtx = sweep.first, manager = std::move(manager), log] {
    sweepRoomWorktrees(sweepCtx, *manager, log);
  });
}

RoomWorktreeSweeper::~RoomWorktreeSweeper() {
  stop_();
  thread_.join();
}

void wireRouting(fleet::Dispatcher& dispatcher, const AgentTools& agents, ServerOptions& options) {
  auto capacity = std::make_shared<broker::Capacity>();
  dispatcher.setCapacity(capacity);
  options.add("WithCapacity", httpapi::WithCapacity(capacity));
  auto router = std::make_shared<broker::Router>();
  dispatcher.setRouter(router);
  dispatcher.setSnapshots(
      [capacity, cache = agents.cache, bins = agents.bins](const base::Context&) {
        return fleet::providerSnapshotsOf(*cache, capacity.get(), bins);
      });
  options.add("WithRouter", httpapi::WithRouter(router));
}

void addEconomyPaths(const Settings& settings, const Home& home, ServerOptions& options) {
  // The economy's files, and their settings, exist only with a home folder.
  if (!home) return;
  std::string vemora = base::fs::join(*home, ".vemora");
  options.add("WithEconomy",
              httpapi::WithEconomy(
                  settings.Env("ECONOMY_CONFIG_PATH", base::fs::join(vemora, "economy.json")),
                  settings.Env("PRICE_TABLE_PATH", base::fs::join(vemora, "prices.json"))));
}

StayAwake::StayAwake(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
                     ServerOptions& options) {
  std::string awakePath = settings.Env("STAY_AWAKE_PATH", "");
  if (awakePath.empty()) awakePath = wake::DefaultPolicyPath(homeOr(home));
  auto logind = wake::NewLogind({settings.Env("DBUS_SYSTEM_BUS_ADDRESS", wake::kSystemBus)});
  keeper_ = wake::NewKeeper(awakePath, wake::LogindHooks(logind));
  keeper_->Start();
  // The status asks the system bus whether the machine can be held awake: only worth it when
  // there is something to log.
  if (keeper_->policy().Enabled) {
    wake::Status st = keeper_->Status();
    log.logf("stay awake: on (holding={}, on AC={}, battery too={})", st.Holding, st.OnAC,
             st.OnBatteryToo);
    if (!st.Supported) log.logf("stay awake: the machine cannot be held awake: {}", st.SupportNote);
  }
  options.add("WithStayAwake", httpapi::WithStayAwake(keeper_));
}

StayAwake::~StayAwake() { keeper_->Stop(); }

void openTranscripts(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
                     ServerOptions& options) {
  // Without a home folder there are no transcripts, wherever the setting points.
  if (!home) return;
  std::string folder =
      settings.Env("TERMINAL_TRANSCRIPT_DIR", base::fs::join(*home, ".vemora", "terminal"));
  // A folder of white space only gives no store, and nothing is said.
  auto store = terminal::Store::NewStore(folder);
  if (!store) {
    log.logf("terminal: transcripts OFF — {}", store.error());
  } else if (*store) {
    options.add("WithTerminalTranscripts", httpapi::WithTerminalTranscripts(*store));
    log.logf("terminal: transcripts in {} (owner-only)", folder);
    if (int sealed = (*store)->SealOrphans(std::chrono::system_clock::now()); sealed > 0) {
      log.logf("terminal: {} session(s) outlived their runner — closing their records now", sealed);
    }
  }
}

BacklogSweeper::BacklogSweeper(const base::Context& ctx, const Settings& settings,
                               const std::shared_ptr<fleet::Dispatcher>& dispatcher,
                               ServerOptions& options) {
  int64_t parallel = settings.EnvInt("BACKLOG_PARALLEL", 1);
  int64_t reserve = settings.EnvInt("BACKLOG_RESERVE", 1);
  // The constructor takes parallel runs below 1 as 1 and a reserve below 0 as 0.
  backlog_ = std::make_shared<fleet::Backlog>(fleet::dispatchOf(dispatcher), parallel, reserve);
  std::pair<base::Context, base::CancelFunc> life = base::withCancel(ctx);
  stop_ = std::move(life.second);
  thread_ = std::jthread([sweepCtx = life.first, backlog = backlog_] { backlog->Sweep(sweepCtx); });
  options.add("WithBacklog", httpapi::WithBacklog(backlog_));
}

BacklogSweeper::~BacklogSweeper() {
  stop_();
  thread_.join();
}

AssistantMemory buildAssistantMemory(const Settings& settings, const Home& home,
                                     const fernhold::LineLogger& log,
                                     const ControlAccess& control) {
  AssistantMemory out;
  if (!base::trimView(control.token).empty() &&
      !base::http::credentialsMayGo(base::trimView(control.url))) {
    log.print("llm off: the control URL must use https (plain http only to this machine)");
  } else {
    out.model = llm::New(control.url, control.token, settings.Env("VEMORA_LLM_MODEL", ""));
    if (out.model) {
      log.logf("llm: answering and planning through the facade, model {}", out.model->Model());
    }
  }
  // Always the default file: MEMORY_LEDGER_PATH moves only the companion's store.
  auto path = companion::DefaultMemoryPath(homeOr(home));
  if (!path) return out;
  auto store = memory::OpenFile(*path);
  if (!store) {
    log.logf("memory: {}", store.error());
    return out;
  }
  std::shared_ptr<const memory::Summarizer> summarizer;
  if (out.model) summarizer = std::make_shared<memory::ModelSummarizer>(out.model, 0);
  out.mem = std::make_shared<memory::Service>(*store, std::move(summarizer));
  return out;
}

std::shared_ptr<media::FFmpeg> buildMediaTools() {
  return std::make_shared<media::FFmpeg>(media::NewFFmpeg());
}

std::vector<std::string> whisperModelHints(const Settings& settings, const Home& home) {
  std::vector<std::string> hints{settings.Env("WHISPER_MODEL", "")};
  if (!home) return hints;
  hints.push_back(base::fs::join(*home, ".local", "share", "com.vemora.desktop", "models"));
  hints.push_back(base::fs::join(*home, ".fh", "models"));
  hints.push_back(base::fs::join(*home, ".vemora", "models"));
  return hints;
}

void buildMedia(const Settings& settings, const Home& home, const workspace::Manager& manager,
                std::shared_ptr<media::FFmpeg> ffmpeg, ServerOptions& options) {
  auto indexer = std::make_shared<media::Indexer>();
  indexer->prober = ffmpeg;
  indexer->framer = ffmpeg;
  indexer->transcriber =
      std::make_shared<media::Whisper>(media::NewWhisper(whisperModelHints(settings, home)));
  indexer->Dir = base::fs::join(manager.Root, workspace::kRootProjectFolder, "media");
  options.add("WithMedia", httpapi::WithMedia(indexer, indexer->Dir));
}

void openGitHubAccounts(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
                        ServerOptions& options) {
  // The vault is chosen at its first use, not here: asking for the Secret Service loads
  // libsecret and GLib and starts GLib's threads.
  auto accounts = github::NewAccountStore(
      homeOr(home), github::githubAPIBase(settings.Env("GITHUB_API_URL", "")),
      [log](const std::string& kind) {
        if (kind == "file") {
          log.print(
              "github accounts: no Secret Service answers on the session bus — tokens are kept in "
              "a private file (~/.vemora/github-tokens.json, owner-only)");
        }
      });
  if (!accounts) {
    log.logf("github accounts: profiles are off: {}", accounts.error());
  } else {
    options.add("WithGitHubAccounts", httpapi::WithGitHubAccounts(*accounts));
  }
}

void warmAgents(const AgentTools& agents, ServerOptions& options) {
  options.add("WithAgentCache", httpapi::WithAgentCache(agents.cache));
  agents.cache->warm(agents.bins);
}

ServerPart::ServerPart(std::shared_ptr<workspace::Manager> manager, const std::string& token,
                       const fleet::AgentBinaries& bins,
                       std::shared_ptr<fleet::Dispatcher> dispatcher, ServerOptions options,
                       wake::Keeper& keeper, base::http::Mux& mux)
    : server_(httpapi::NewServer(std::move(manager), token, bins, std::move(dispatcher),
                                 options.take())) {
  // The keeper may tick once more after the server is gone; a weak link keeps that harmless.
  keeper.WithBusy([weak = std::weak_ptr<httpapi::Server>(server_)]() -> int64_t {
    auto s = weak.lock();
    return s ? s->Busy() : 0;
  });
  server_->Register(mux);
}

ServerPart::~ServerPart() { server_->Close(); }

PidFile::PidFile(const Settings& settings, const fernhold::LineLogger& log) {
  auto [remove, status] = writePidFile(settings.Env("RUNNER_PID_FILE", ""));
  if (!status) log.logf("pid file: {}", status.error().message());
  remove_ = std::move(remove);
}

PidFile::~PidFile() { remove_(); }

BrowserSessions::BrowserSessions(const Settings& settings, const Home& home,
                                 const fernhold::LineLogger& log, ServerOptions& options) {
  if (!home) {
    log.logf("browser sessions: off, no home directory: {}", home.error());
    return;
  }
  int64_t size = settings.EnvInt("VEMORA_BROWSER_SESSIONS", 10);
  if (size < 1) size = 10;
  // Far more sessions than a machine can run; the cap only keeps the count an int.
  size = std::min<int64_t>(size, 1000000);
  std::string root = base::fs::join(*home, ".vemora", "browser");
  pool_ = std::make_shared<browserpool::Pool>(
      browserpool::NewPlaywrightDriver(root, browserpool::placesFor(settings.environment(), *home)),
      static_cast<int>(size), [root](const std::string& id) { return base::fs::join(root, id); });
  options.add("WithBrowserSessions", httpapi::WithBrowserSessions(pool_));
}

BrowserSessions::~BrowserSessions() {
  if (pool_) pool_->CloseAll(base::Context::background());
}

}  // namespace runner::localserver
