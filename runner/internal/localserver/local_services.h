#pragma once

// The builders of the local server's services, one a service. Each reads its settings, adds its
// options to the server's list and returns what it owns; the owners undo their part when they are
// destroyed, so serveTerminal and the services' assembly, which keep them in the order they were
// built, take them down from the last built to the first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "fernhold/service.h"
#include "runner/internal/browserpool/pool.h"
#include "runner/internal/fleet/agents.h"
#include "runner/internal/fleet/backlog.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/journal/mirror.h"
#include "runner/internal/llm/client.h"
#include "runner/internal/media/tools.h"
#include "runner/internal/memory/service.h"
#include "runner/internal/wake/keeper.h"
#include "runner/internal/workspace/workspace.h"
#include "runner/internal/worlds/manager.h"

namespace runner::localserver {

// The server's options in the order they were added, each under the name of its constructor, so
// that the order can be read back.
class ServerOptions {
 public:
  void add(std::string name, httpapi::ServerOption option);
  const std::vector<std::string>& names() const { return names_; }
  size_t size() const { return options_.size(); }
  bool empty() const { return options_.empty(); }
  // The options for NewServer; the list is empty afterwards.
  std::vector<httpapi::ServerOption> take();

 private:
  std::vector<std::string> names_;
  std::vector<httpapi::ServerOption> options_;
};

// The settings the services are built from, as the runner's entry read them from its environment,
// read with the service shell's rules: a variable set but empty counts as unset, and a malformed
// integer ends the runner with "bad int env".
class Settings {
 public:
  // A variable's value, empty when unset.
  using Lookup = std::function<std::string(std::string_view name)>;

  Settings(const fernhold::Service& svc, base::Environment env);
  Settings(const fernhold::Service& svc, Lookup lookup);

  std::string Env(std::string_view key, std::string_view def) const;
  int64_t EnvInt(std::string_view key, int64_t def) const;
  Lookup lookup() const { return env_.lookup(); }
  // The same settings as a value, for the packages that take one.
  const base::Environment& environment() const { return env_; }
  const fernhold::Service& service() const { return svc_; }

 private:
  const fernhold::Service& svc_;
  base::Environment env_;
};

// The home folder, or why there is none.
using Home = base::Result<std::string>;

// The setting HOME; an error when it is not set.
Home homeDir(const Settings& settings);

// The number of live shells the previous build's handover state lists; 0 without one. An
// unusable state is logged and ignored.
size_t readHandover(const Settings& settings, const fernhold::LineLogger& log);

// The listen socket, closed on destruction unless serving took it.
class BoundListener {
 public:
  // Binds `addr`, logs the handed-over shells that were not taken over and gives the port to
  // `onBound`, when given.
  static base::Result<BoundListener> bind(const std::string& addr, size_t handedShells,
                                          const fernhold::LineLogger& log,
                                          const std::function<void(int port)>& onBound);
  BoundListener(BoundListener&&) = default;
  BoundListener& operator=(BoundListener&&) = delete;
  ~BoundListener();

  const std::string& address() const { return listener_->address(); }
  base::http::Listener take();

 private:
  explicit BoundListener(base::http::Listener listener);
  std::unique_ptr<base::http::Listener> listener_;
};

// TERMINAL_TOKEN, or a random token for this run (logged as minted, never shown).
base::Result<std::string> mintToken(const Settings& settings, const fernhold::LineLogger& log);

// The routes outside the route table: /ws, the plain terminal, which checks origin and token
// itself, and "/", the static page. Adds the allowed origins to the options.
struct PlainTerminal {
  std::unique_ptr<base::http::Mux> mux;
};
PlainTerminal buildPlainTerminal(const Settings& settings, const std::string& claudeBin,
                                 const std::string& workDir, const std::string& token,
                                 const fernhold::LineLogger& log, ServerOptions& options);

// WORKSPACES_DIR, else ~/.fh/workspaces; without either the process ends. The manager carries the
// home folder and the settings to the features, and the agent tools' logs are looked for in the
// home folder.
std::shared_ptr<workspace::Manager> buildWorkspaces(const Settings& settings, const Home& home);

// The agent programs and the runner's one capability cache over them.
struct AgentTools {
  fleet::AgentBinaries bins;
  std::shared_ptr<fleet::AgentCache> cache;
};
AgentTools buildAgentTools(const Settings& settings, const Home& home, const std::string& claudeBin,
                           const std::string& codexBin, const std::string& antigravityBin,
                           const std::string& geminiBin);

// The fleet's dispatcher with FLEET_SLOTS slots (3 when below 1), posting results to the
// orchestrator.
struct Dispatch {
  int64_t slots = 0;
  std::shared_ptr<fleet::Dispatcher> dispatcher;
};
Dispatch buildDispatcher(const Settings& settings,
                         const std::shared_ptr<workspace::Manager>& manager,
                         const fleet::AgentBinaries& bins);

// The task worlds on ~/.vemora when the home folder is known. On the way out their running
// installs are stopped and waited for.
class TaskWorlds {
 public:
  TaskWorlds(const Home& home, ServerOptions& options);
  TaskWorlds(const TaskWorlds&) = delete;
  TaskWorlds& operator=(const TaskWorlds&) = delete;
  ~TaskWorlds();

 private:
  std::shared_ptr<worlds::Manager> manager_;
};

// The Docker Engine client, with a 10 s time-out, on the engine's socket when one is found; the
// socket, empty when there is none.
std::string connectDocker(const Settings& settings, const Home& home, ServerOptions& options);

// The model providers' keys and addresses that are set, for the knowledge-base containers.
std::map<std::string, std::string> korvelProviderEnv(const Settings& settings);

// The brain manager, on a client of its own, when the engine's socket was found and
// KORVEL_HOST_POSTGRES names the shared database container.
void connectBrains(const Settings& settings, const std::string& socket, ServerOptions& options);

// USAGE_LEDGER_PATH or the default ledger, for the dispatcher and the server; logged and left out
// when it cannot be opened.
void openUsageLedger(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
                     fleet::Dispatcher& dispatcher, ServerOptions& options);

// The companion's memory store: MEMORY_LEDGER_PATH, else ~/.vemora/memory.jsonl; logged and left
// out when it cannot be opened.
void openCompanionMemory(const Settings& settings, const Home& home,
                         const fernhold::LineLogger& log, ServerOptions& options);

// The hosted control service's base address (VEMORA_CONTROL_URL, else the built-in one) and the
// service token, which the journal's mirror and the rooms take from the environment only.
struct ControlAccess {
  std::string url;
  std::string token;
};
ControlAccess readControlAccess(const Settings& settings);

// The work journal (~/.vemora/journal.jsonl) with its mirror into the control service's shared
// memory; logged and left out when it cannot be opened. Closes the mirror on destruction.
class JournalPart {
 public:
  JournalPart(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
              const ControlAccess& control, ServerOptions& options);
  JournalPart(const JournalPart&) = delete;
  JournalPart& operator=(const JournalPart&) = delete;
  ~JournalPart();

 private:
  std::shared_ptr<journal::Mirror> mirror_;
};

// The hosted rooms' client and the author the runner posts under.
void joinRooms(const Settings& settings, const ControlAccess& control, ServerOptions& options);

// The lane table and the approval queues of its human lanes, which keep their open requests in
// files under ~/.vemora; logged and left out when the table does not load or build, or has no
// lanes.
void loadLanes(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
               ServerOptions& options);

// Sweeps the room worktrees idle for a day, every hour; stops and is joined on destruction.
class RoomWorktreeSweeper {
 public:
  RoomWorktreeSweeper(const base::Context& ctx, std::shared_ptr<const workspace::Manager> manager,
                      const fernhold::LineLogger& log);
  RoomWorktreeSweeper(const RoomWorktreeSweeper&) = delete;
  RoomWorktreeSweeper& operator=(const RoomWorktreeSweeper&) = delete;
  ~RoomWorktreeSweeper();

 private:
  base::CancelFunc stop_;
  std::jthread thread_;
};

// Capacity, router and the provider snapshots read from the agent cache, for the dispatcher and
// the server.
void wireRouting(fleet::Dispatcher& dispatcher, const AgentTools& agents, ServerOptions& options);

// The economy's configuration and price table, only with a home folder.
void addEconomyPaths(const Settings& settings, const Home& home, ServerOptions& options);

// The stay-awake keeper, started at once and stopped on destruction.
class StayAwake {
 public:
  StayAwake(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
            ServerOptions& options);
  StayAwake(const StayAwake&) = delete;
  StayAwake& operator=(const StayAwake&) = delete;
  ~StayAwake();

  wake::Keeper& keeper() { return *keeper_; }

 private:
  std::shared_ptr<wake::Keeper> keeper_;
};

// The terminal transcripts' store in TERMINAL_TRANSCRIPT_DIR or ~/.vemora/terminal, only with a
// home folder; seals the records of sessions that outlived the previous runner.
void openTranscripts(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
                     ServerOptions& options);

// The backlog over the dispatcher and its sweeper, which stops and is joined on destruction.
class BacklogSweeper {
 public:
  BacklogSweeper(const base::Context& ctx, const Settings& settings,
                 const std::shared_ptr<fleet::Dispatcher>& dispatcher, ServerOptions& options);
  BacklogSweeper(const BacklogSweeper&) = delete;
  BacklogSweeper& operator=(const BacklogSweeper&) = delete;
  ~BacklogSweeper();

  const std::shared_ptr<fleet::Backlog>& backlog() const { return backlog_; }

 private:
  std::shared_ptr<fleet::Backlog> backlog_;
  base::CancelFunc stop_;
  std::jthread thread_;
};

// The hosted model client and the assistant memory over ~/.vemora/memory.jsonl (whatever
// MEMORY_LEDGER_PATH says), which folds old episodes through the model when there is one. Each is
// logged and left out when it cannot be made.
struct AssistantMemory {
  std::shared_ptr<llm::Client> model;
  std::shared_ptr<memory::Service> mem;
};
AssistantMemory buildAssistantMemory(const Settings& settings, const Home& home,
                                     const fernhold::LineLogger& log, const ControlAccess& control);

// ffprobe and ffmpeg as found on the search path, for the media indexer.
std::shared_ptr<media::FFmpeg> buildMediaTools();

// Where speech models are looked for, in order: WHISPER_MODEL (possibly empty), then the models
// folders of the desktop program's data, of ~/.fh and of ~/.vemora; only the first without a home
// folder.
std::vector<std::string> whisperModelHints(const Settings& settings, const Home& home);

// The media indexer over the ffmpeg tools and the speech recogniser, keeping its records in the
// media folder of the workspaces root's .vemora; it always exists.
void buildMedia(const Settings& settings, const Home& home, const workspace::Manager& manager,
                std::shared_ptr<media::FFmpeg> ffmpeg, ServerOptions& options);

// The GitHub account store over the API GITHUB_API_URL names (else the public one); logged and left
// out when it cannot be opened.
void openGitHubAccounts(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
                        ServerOptions& options);

// Hands the agent cache to the server and starts its first probe, which runs while the rest
// starts: health answers never wait for it.
void warmAgents(const AgentTools& agents, ServerOptions& options);

// The shared browser sessions over Chromium, profiles in ~/.vemora/browser, at most
// VEMORA_BROWSER_SESSIONS at once (10 when unset); off without a home folder. Every session still
// open is closed on destruction.
class BrowserSessions {
 public:
  BrowserSessions(const Settings& settings, const Home& home, const fernhold::LineLogger& log,
                  ServerOptions& options);
  BrowserSessions(const BrowserSessions&) = delete;
  BrowserSessions& operator=(const BrowserSessions&) = delete;
  ~BrowserSessions();

  const std::shared_ptr<browserpool::Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<browserpool::Pool> pool_;
};

// The workspace server with its routes on `mux`; closed on destruction.
class ServerPart {
 public:
  ServerPart(std::shared_ptr<workspace::Manager> manager, const std::string& token,
             const fleet::AgentBinaries& bins, std::shared_ptr<fleet::Dispatcher> dispatcher,
             ServerOptions options, wake::Keeper& keeper, base::http::Mux& mux);
  ServerPart(const ServerPart&) = delete;
  ServerPart& operator=(const ServerPart&) = delete;
  ~ServerPart();

 private:
  std::shared_ptr<httpapi::Server> server_;
};

// RUNNER_PID_FILE, removed on destruction while it still names this process.
class PidFile {
 public:
  PidFile(const Settings& settings, const fernhold::LineLogger& log);
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  ~PidFile();

 private:
  std::function<void()> remove_;
};

}  // namespace runner::localserver
