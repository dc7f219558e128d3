#pragma once

// The one object behind the runner's local HTTP API. It holds what the features share and one
// handler object per feature (<feature>_http.h); the route table (routes.cpp) binds each row's
// methods to those objects' handlers behind the one guard (guard.cpp).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/task_set.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/httpapi/term_http.h"
#include "runner/internal/lanes/registry.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::fleet {
class Dispatcher;
class AgentCache;
class AgentManager;
class Backlog;
}  // namespace runner::fleet
namespace runner::workspace {
class Groups;
struct scriptRuns;
}  // namespace runner::workspace
namespace runner::github {
class AccountStore;
}  // namespace runner::github
namespace runner::review {
class reviews;
class reviewCache;
class ReviewService;
}  // namespace runner::review

namespace runner::wake {
class Keeper;
}
namespace runner::journal {
class Journal;
}
namespace runner::companion {
class MemoryStore;
}
namespace runner::memory {
class Service;
}
namespace runner::docker {
class Client;
}
namespace runner::brains {
class Manager;
}
namespace runner::worlds {
class Worlds;
}
namespace runner::room {
class Client;
}
namespace runner::importer {
class Service;
}
namespace runner::flowrun {
class flowRuns;
}
namespace runner::broker {
class Capacity;
class Ledger;
class Router;
}  // namespace runner::broker

namespace runner::media {
class MediaIndexer;
}
namespace runner::recall {
class RecallService;
}
namespace runner::rag {
struct Loop;
}
namespace runner::browserpool {
class Pool;
}
namespace runner::cdpgate {
class Gate;
}

namespace runner::httpapi {

class AgentsShelfHttp;
class BrainsHttp;
class BrowserHttp;
class CompanionHttp;
class ComputesHttp;
class DecisionsHttp;
class DockerHttp;
class ExecHttp;
class FeaturesHttp;
class FilesHttp;
class FlowsHttp;
class FlowRunsHttp;
class GitHttp;
class GitSyncHttp;
class GitMergeHttp;
class GitExtrasHttp;
class GitHubAccountsHttp;
class GitHubPullsHttp;
class GitIdentityHttp;
class GitRemoteHttp;
class ReviewHttp;
class GroupsHttp;
class HealthHttp;
class HubHttp;
class GraphHttp;
class ImportHttp;
class JournalHttp;
class LanesHttp;
class LspHttp;
class MediaHttp;
class RecordingsHttp;
class MemoryHttp;
class RecallHttp;
class RagHttp;
class RoomsHttp;
class RunsHttp;
class ScriptsHttp;
class SessionsHttp;
class SearchHttp;
class StatsHttp;
class VoiceHttp;
class WakeHttp;
class WorkspacesHttp;
class WorktreesHttp;
class indexJobs;
class WorldsHttp;

class Server;
using ServerOption = std::function<void(Server&)>;

// One method of a route and the handler that serves it.
struct MethodRow {
  std::string method;
  base::http::Handler handler;
};
// The methods of one path pattern; methods compare byte for byte.
using Methods = std::vector<MethodRow>;

struct Route {
  std::string pattern;
  Methods methods;
  bool open = false;  // no token check (only /healthz)
};

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Runs Close when it has not run yet.
  ~Server();

  // Installs the route table on the multiplexer.
  void Register(base::http::Mux& mux);
  // The route table in installation order, handlers bound to this server's feature objects.
  std::vector<Route> routeTable();
  // Releases what NewServer made. Runs once; later calls do nothing.
  void Close();
  // The busy figure.
  int64_t Busy() const { return busyCount(); }

  // ---- guard ----
  base::http::Handler wrap(Methods methods, bool open) const;
  base::http::Handler guard(Methods methods) const { return wrap(std::move(methods), false); }
  base::http::Handler open(Methods methods) const { return wrap(std::move(methods), true); }
  bool originAllowed(std::string_view origin) const;
  bool authorized(const R& r) const;

 private:
  friend struct ServerTestAccess;
  friend struct HandlerSeams;
  friend std::unique_ptr<Server> NewServer(std::shared_ptr<workspace::Manager> m, std::string token,
                                           fleet::AgentBinaries bins,
                                           std::shared_ptr<fleet::Dispatcher> disp,
                                           std::vector<ServerOption> options);
  friend ServerOption WithAllowedOrigins(std::vector<std::string> origins);
  friend ServerOption WithTerminalTranscripts(std::shared_ptr<terminal::Store> store);
  friend ServerOption WithStayAwake(std::shared_ptr<wake::Keeper> keeper);
  friend ServerOption WithRecallKick(std::function<void()> kick);
  friend ServerOption WithLedger(std::shared_ptr<broker::Ledger> ledger);
  friend ServerOption WithCapacity(std::shared_ptr<broker::Capacity> capacity);
  friend ServerOption WithRouter(std::shared_ptr<broker::Router> router);
  friend ServerOption WithAgentCache(std::shared_ptr<fleet::AgentCache> cache);
  friend ServerOption WithGitHubAccounts(std::shared_ptr<github::AccountStore> store);
  friend ServerOption WithRoom(std::shared_ptr<room::Client> client);
  friend ServerOption WithRoomAuthor(std::string author);
  friend ServerOption WithEconomy(std::string economyPath, std::string pricesPath);
  friend ServerOption WithBacklog(std::shared_ptr<fleet::Backlog> backlog);
  friend ServerOption WithMemory(std::shared_ptr<companion::MemoryStore> store);
  friend ServerOption WithJournal(std::shared_ptr<journal::Journal> journal);
  friend ServerOption WithJournalPath(std::string path);
  friend ServerOption WithLanes(std::shared_ptr<const lanes::LaneView> view);
  friend ServerOption WithApprovals(lanes::HumanQueues queues);
  friend ServerOption WithMedia(std::shared_ptr<const media::MediaIndexer> indexer,
                                std::string dir);
  friend ServerOption WithDocker(std::shared_ptr<const docker::Client> client);
  friend ServerOption WithBrains(std::shared_ptr<brains::Manager> manager);
  friend ServerOption WithRecall(std::shared_ptr<recall::RecallService> index);
  friend ServerOption WithRag(std::shared_ptr<const rag::Loop> loop,
                              std::shared_ptr<memory::Service> mem);
  // The shared browser sessions; with them every terminal gets a DevTools door that opens a session
  // on first use. Without them the browser routes answer that sessions are off.
  ServerOption WithBrowserSessions(std::shared_ptr<browserpool::Pool> pool);
  friend ServerOption WithBrowserSessions(std::shared_ptr<browserpool::Pool> pool);
  friend ServerOption WithWorlds(std::shared_ptr<worlds::Worlds> service);

  Server(std::shared_ptr<workspace::Manager> m, std::string token, fleet::AgentBinaries bins,
         std::shared_ptr<fleet::Dispatcher> disp);
  // A sum of separate moments, each count under its own table's lock; no two locks at once.
  int64_t busyCount() const;
  void makeFeatures();

  // Given to NewServer.
  std::shared_ptr<workspace::Manager> m_;
  std::string token_;
  fleet::AgentBinaries bins_;
  std::shared_ptr<fleet::Dispatcher> disp_;
  // Made by NewServer or set by options.
  std::shared_ptr<fleet::AgentManager> agents_;
  std::shared_ptr<fleet::AgentCache> agentCache_;
  std::shared_ptr<broker::Ledger> ledger_;
  std::shared_ptr<broker::Capacity> capacity_;
  std::shared_ptr<broker::Router> router_;
  std::shared_ptr<wake::Keeper> awake_;
  std::set<std::string, std::less<>> allowedOrigins_;
  std::shared_ptr<workspace::scriptRuns> scripts_;
  std::shared_ptr<terminal::Registry> terms_;
  std::shared_ptr<terminal::Store> transcripts_;
  std::shared_ptr<workspace::Groups> groups_;
  std::function<void()> recallKick_;
  std::shared_ptr<github::AccountStore> accounts_;
  // What git is offered by every handler and by the dispatcher's runs; empty without accounts.
  gitops::GitAuth gitAuth_;
  std::shared_ptr<review::reviews> reviews_;
  std::shared_ptr<review::reviewCache> reviewCache_;
  std::shared_ptr<review::ReviewService> reviewRuns_;
  std::shared_ptr<room::Client> room_;
  std::string roomAuthor_;
  std::shared_ptr<fleet::Backlog> backlog_;
  std::string economyPath_;
  std::string pricesPath_;
  std::shared_ptr<companion::MemoryStore> memory_;
  // The assistant memory comes to the server together with the ask loop.
  std::shared_ptr<memory::Service> mem_;
  std::shared_ptr<const rag::Loop> rag_;
  std::shared_ptr<recall::RecallService> recall_;
  std::shared_ptr<journal::Journal> journal_;
  std::string journalPath_;
  std::shared_ptr<const lanes::LaneView> lanes_;
  lanes::HumanQueues approvals_;
  std::shared_ptr<const media::MediaIndexer> media_;
  std::string mediaDir_;
  // The maps of the workspaces; always made.
  std::shared_ptr<importer::Service> importer_;
  std::shared_ptr<const docker::Client> docker_;
  std::shared_ptr<brains::Manager> brains_;
  std::shared_ptr<browserpool::Pool> browsers_;
  // Made with the browser pool: every terminal's DevTools door.
  std::shared_ptr<cdpgate::Gate> gate_;
  // The feature index jobs' records; always made, empty.
  std::shared_ptr<indexJobs> indexJobs_;
  std::shared_ptr<worlds::Worlds> worlds_;
  busyMeter jobs_;
  base::TaskSet tasks_;

  // The feature objects, made last by NewServer.
  std::shared_ptr<HealthHttp> health_;
  std::shared_ptr<WorkspacesHttp> workspaces_;
  std::shared_ptr<FilesHttp> files_;
  std::shared_ptr<GitHttp> git_;
  std::shared_ptr<GitSyncHttp> gitSync_;
  std::shared_ptr<GitMergeHttp> gitMerge_;
  std::shared_ptr<GitExtrasHttp> gitExtras_;
  std::shared_ptr<ExecHttp> exec_;
  std::shared_ptr<GroupsHttp> groupsHttp_;
  std::shared_ptr<ScriptsHttp> scriptsHttp_;
  std::shared_ptr<LspHttp> lsp_;
  std::shared_ptr<TermHttp> term_;
  std::shared_ptr<SessionsHttp> sessions_;
  std::shared_ptr<StatsHttp> stats_;
  std::shared_ptr<WakeHttp> wake_;
  std::shared_ptr<VoiceHttp> voice_;
  std::shared_ptr<ComputesHttp> computes_;
  std::shared_ptr<WorktreesHttp> worktrees_;
  std::shared_ptr<SearchHttp> search_;
  std::shared_ptr<RunsHttp> runs_;
  std::shared_ptr<GitHubAccountsHttp> githubAccounts_;
  std::shared_ptr<GitHubPullsHttp> githubPulls_;
  std::shared_ptr<GitIdentityHttp> gitIdentity_;
  std::shared_ptr<GitRemoteHttp> gitRemote_;
  std::shared_ptr<ReviewHttp> review_;
  std::shared_ptr<AgentsShelfHttp> agentsShelf_;
  std::shared_ptr<RoomsHttp> rooms_;
  std::shared_ptr<HubHttp> hub_;
  std::shared_ptr<CompanionHttp> companion_;
  std::shared_ptr<JournalHttp> journalHttp_;
  std::shared_ptr<MemoryHttp> memoryHttp_;
  std::shared_ptr<RecallHttp> recallHttp_;
  std::shared_ptr<RagHttp> ragHttp_;
  std::shared_ptr<DecisionsHttp> decisions_;
  std::shared_ptr<LanesHttp> lanesHttp_;
  std::shared_ptr<GraphHttp> graph_;
  std::shared_ptr<MediaHttp> mediaHttp_;
  std::shared_ptr<RecordingsHttp> recordings_;
  std::shared_ptr<ImportHttp> import_;
  std::shared_ptr<FeaturesHttp> features_;
  std::shared_ptr<FlowsHttp> flowsHttp_;
  std::shared_ptr<flowrun::flowRuns> flowRuns_;
  std::shared_ptr<FlowRunsHttp> flowRunsHttp_;
  std::shared_ptr<DockerHttp> dockerHttp_;
  std::shared_ptr<BrainsHttp> brainsHttp_;
  std::shared_ptr<BrowserHttp> browserHttp_;
  std::shared_ptr<WorldsHttp> worldsHttp_;

  std::atomic<bool> closed_{false};
};

// Makes the server: its own tables first, then the options in the order given. Cannot fail.
std::unique_ptr<Server> NewServer(std::shared_ptr<workspace::Manager> m, std::string token,
                                  fleet::AgentBinaries bins,
                                  std::shared_ptr<fleet::Dispatcher> disp,
                                  std::vector<ServerOption> options = {});

// The server options of the services this runner carries.
ServerOption WithAllowedOrigins(std::vector<std::string> origins);
ServerOption WithTerminalTranscripts(std::shared_ptr<terminal::Store> store);
ServerOption WithStayAwake(std::shared_ptr<wake::Keeper> keeper);
ServerOption WithRecallKick(std::function<void()> kick);
ServerOption WithLedger(std::shared_ptr<broker::Ledger> ledger);
ServerOption WithCapacity(std::shared_ptr<broker::Capacity> capacity);
ServerOption WithRouter(std::shared_ptr<broker::Router> router);
// The capability cache the server reads and its sign-ins refresh; a server given none makes its
// own.
ServerOption WithAgentCache(std::shared_ptr<fleet::AgentCache> cache);
// The GitHub account store; git's credentials and commit identity are resolved over it, in the
// server's handlers and in the runs of its dispatcher.
ServerOption WithGitHubAccounts(std::shared_ptr<github::AccountStore> store);
// The hosted rooms' client and the author id the runner posts under.
ServerOption WithRoom(std::shared_ptr<room::Client> client);
ServerOption WithRoomAuthor(std::string author);
// The economy's configuration file and price table.
ServerOption WithEconomy(std::string economyPath, std::string pricesPath);
ServerOption WithBacklog(std::shared_ptr<fleet::Backlog> backlog);
// The companion's memory store.
ServerOption WithMemory(std::shared_ptr<companion::MemoryStore> store);
// The work journal (its store and mirror together) and the path of its file, set only when the
// journal opened.
ServerOption WithJournal(std::shared_ptr<journal::Journal> journal);
ServerOption WithJournalPath(std::string path);
// The lane table the lane routes show, and the approval queues of its human lanes by lane id.
ServerOption WithLanes(std::shared_ptr<const lanes::LaneView> view);
ServerOption WithApprovals(lanes::HumanQueues queues);
// The media indexer and the folder where it keeps its records.
ServerOption WithMedia(std::shared_ptr<const media::MediaIndexer> indexer, std::string dir);
// The Docker Engine client behind the containers panel; without it the panel's routes answer that
// docker is not reachable.
ServerOption WithDocker(std::shared_ptr<const docker::Client> client);
// The brain manager of a brain host; without it the brain routes answer that this runner is none.
ServerOption WithBrains(std::shared_ptr<brains::Manager> manager);
// The search index behind the recall routes; without it they answer that recall is not wired.
ServerOption WithRecall(std::shared_ptr<recall::RecallService> index);
// The ask loop and the assistant memory it remembers questions in (which may be absent); the
// memory routes reach the memory only through this option.
ServerOption WithRag(std::shared_ptr<const rag::Loop> loop, std::shared_ptr<memory::Service> mem);
// The shared browser sessions; with them every terminal gets a DevTools door that opens a session
// on first use. Without them the browser routes answer that sessions are off.
ServerOption WithBrowserSessions(std::shared_ptr<browserpool::Pool> pool);
// The task worlds; without them the world routes answer that this runner has none, and commands
// start without world variables.
ServerOption WithWorlds(std::shared_ptr<worlds::Worlds> service);

}  // namespace runner::httpapi
