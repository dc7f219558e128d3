#include "runner/internal/httpapi/server.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "runner/internal/broker/capacity.h"
#include "runner/internal/broker/ledger.h"
#include "runner/internal/broker/router.h"
#include "runner/internal/browserpool/pool.h"
#include "runner/internal/cdpgate/gate.h"
#include "runner/internal/fleet/agent_manager.h"
#include "runner/internal/fleet/agents.h"
#include "runner/internal/fleet/backlog.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/github/credentials.h"
#include "runner/internal/github/github_accounts.h"
#include "runner/internal/gitops/git_askpass.h"
#include "runner/internal/gitops/git_identity.h"
#include "runner/internal/gitops/git_sync.h"
#include "runner/internal/httpapi/agents_shelf_http.h"
#include "runner/internal/httpapi/brains_http.h"
#include "runner/internal/httpapi/browser_http.h"
#include "runner/internal/httpapi/companion_http.h"
#include "runner/internal/httpapi/computes_http.h"
#include "runner/internal/httpapi/decisions_http.h"
#include "runner/internal/httpapi/docker_http.h"
#include "runner/internal/httpapi/exec_http.h"
#include "runner/internal/httpapi/features_http.h"
#include "runner/internal/httpapi/files_http.h"
#include "runner/internal/httpapi/flowruns_http.h"
#include "runner/internal/httpapi/flows_http.h"
#include "runner/internal/httpapi/git_extras_http.h"
#include "runner/internal/httpapi/git_http.h"
#include "runner/internal/httpapi/git_identity_http.h"
#include "runner/internal/httpapi/git_merge_http.h"
#include "runner/internal/httpapi/git_remote_http.h"
#include "runner/internal/httpapi/git_sync_http.h"
#include "runner/internal/httpapi/github_accounts_http.h"
#include "runner/internal/httpapi/github_pulls_http.h"
#include "runner/internal/httpapi/graph_http.h"
#include "runner/internal/httpapi/groups_http.h"
#include "runner/internal/httpapi/health_http.h"
#include "runner/internal/httpapi/hub_http.h"
#include "runner/internal/httpapi/import_http.h"
#include "runner/internal/httpapi/journal_http.h"
#include "runner/internal/httpapi/lanes_http.h"
#include "runner/internal/httpapi/lsp_http.h"
#include "runner/internal/httpapi/media_http.h"
#include "runner/internal/httpapi/memory_http.h"
#include "runner/internal/httpapi/rag_http.h"
#include "runner/internal/httpapi/recall_http.h"
#include "runner/internal/httpapi/recordings_http.h"
#include "runner/internal/httpapi/review_http.h"
#include "runner/internal/httpapi/rooms_http.h"
#include "runner/internal/httpapi/runs_http.h"
#include "runner/internal/httpapi/scripts_http.h"
#include "runner/internal/httpapi/search_http.h"
#include "runner/internal/httpapi/sessions_http.h"
#include "runner/internal/httpapi/stats_http.h"
#include "runner/internal/httpapi/voice_http.h"
#include "runner/internal/httpapi/wake_http.h"
#include "runner/internal/httpapi/workspaces_http.h"
#include "runner/internal/httpapi/worktrees_http.h"
#include "runner/internal/httpapi/worlds_http.h"
#include "runner/internal/importer/probes/probes.h"
#include "runner/internal/journal/store.h"
#include "runner/internal/lsp/registry.h"
#include "runner/internal/mcpsetup/mcpsetup.h"
#include "runner/internal/review/review.h"
#include "runner/internal/stats/stats.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/workspace/files.h"
#include "runner/internal/workspace/groups.h"
#include "runner/internal/workspace/script_run.h"

namespace runner::httpapi {

using runner::fleet::AgentBinaries;
using runner::fleet::AgentCache;
using runner::fleet::AgentManager;
using runner::fleet::Backlog;
using runner::fleet::Dispatcher;
using runner::github::AccountStore;
using runner::github::credentialResolverFor;
using runner::github::identityResolverFor;
using runner::gitops::GitAuth;
using runner::gitops::setReviewAfterPush;
using runner::review::reviewCache;
using runner::review::ReviewDeps;
using runner::review::reviews;
using runner::review::ReviewService;
using runner::workspace::Manager;
using runner::workspace::newGroups;
using runner::workspace::removeStalePutFiles;
using runner::workspace::scriptRuns;

Server::Server(std::shared_ptr<Manager> m, std::string token, AgentBinaries bins,
               std::shared_ptr<Dispatcher> disp)
    : m_(std::move(m)), token_(std::move(token)), bins_(std::move(bins)), disp_(std::move(disp)) {}

Server::~Server() { Close(); }

std::unique_ptr<Server> NewServer(std::shared_ptr<Manager> m, std::string token, AgentBinaries bins,
                                  std::shared_ptr<Dispatcher> disp,
                                  std::vector<ServerOption> options) {
  if (!m) m = std::make_shared<Manager>();
  std::unique_ptr<Server> s(
      new Server(std::move(m), std::move(token), std::move(bins), std::move(disp)));
  s->scripts_ = std::make_shared<scriptRuns>();
  s->reviews_ = std::make_shared<reviews>();
  s->reviewCache_ = std::make_shared<reviewCache>();
  s->groups_ = newGroups(s->m_->Root);
  s->importer_ =
      importer::probes::NewLiveService(lsp::extraBinDirs(s->m_->Env.get("GOPATH"), s->m_->Home));
  s->indexJobs_ = std::make_shared<indexJobs>();
  for (auto& opt : options) {
    if (opt) opt(*s);
  }
  if (s->disp_) s->disp_->setGitAuth(s->gitAuth_);
  if (!s->agentCache_) s->agentCache_ = std::make_shared<AgentCache>();
  s->agents_ = std::make_shared<AgentManager>(s->bins_, s->agentCache_);
  if (s->browsers_) {
    // A door's session outlives the request that opened it, and ends with the door.
    s->gate_ = std::make_shared<cdpgate::Gate>(
        [pool = s->browsers_](const std::string& key,
                              const std::string& desk) -> base::Result<cdpgate::Browser> {
          auto sess = pool->Open(base::Context::background(),
                                 browserpool::OpenRequest{"agent:" + key, desk, 0, 0});
          if (!sess) return base::fail(sess.error());
          return cdpgate::Browser{sess->cdp, [pool, id = sess->id] {
                                    (void)pool->Close(base::Context::background(), id);
                                  }};
        });
  }
  // The registry's janitor lives as long as the process, so its context never ends.
  s->terms_ = terminal::Registry::NewRegistry(
      base::Context::background(),
      {terminal::WithTranscripts(s->transcripts_), terminal::WithHint(mcpsetup::Hint),
       terminal::WithOnGone(
           [gate = std::weak_ptr<cdpgate::Gate>(s->gate_)](const std::string& sid) {
             if (auto g = gate.lock()) g->Close(sid);
           }),
       terminal::WithProcessSnapshots(
           [](const base::Context& ctx) -> base::Result<terminal::ProcSnapshot> {
             auto snap = stats::Take(ctx);
             if (!snap) return base::fail(snap.error());
             auto shared = std::make_shared<stats::Snapshot>(std::move(*snap));
             return terminal::ProcSnapshot([shared](int pid) {
               stats::Tree t = shared->TreeOf(pid);
               return terminal::ProcTree{t.RSSKb, t.CPU, static_cast<int>(t.Procs)};
             });
           })});
  s->makeFeatures();
  // A push reaches the reviews of the newest server; one that has closed starts nothing.
  setReviewAfterPush([runs = std::weak_ptr<ReviewService>(s->reviewRuns_)](
                         const std::string& dir, const std::optional<std::string>& tipBefore) {
    if (auto svc = runs.lock()) svc->reviewAfterPush(dir, tipBefore);
  });
  (void)s->tasks_.start([root = s->m_->Root, since = std::chrono::system_clock::now()](
                            std::stop_token stop) { removeStalePutFiles(root, since, stop); });
  return s;
}

void Server::makeFeatures() {
  health_ = std::make_shared<HealthHttp>(
      terms_, [this] { return busyCount(); }, tasks_, bins_, agentCache_);
  workspaces_ = std::make_shared<WorkspacesHttp>(m_, groups_, jobs_, recallKick_, gitAuth_);
  files_ = std::make_shared<FilesHttp>(m_, recallKick_, gitAuth_);
  git_ = std::make_shared<GitHttp>(m_, recallKick_, gitAuth_);
  gitSync_ = std::make_shared<GitSyncHttp>(m_, jobs_, recallKick_, gitAuth_, tasks_);
  gitMerge_ = std::make_shared<GitMergeHttp>(m_, jobs_, recallKick_, gitAuth_);
  gitExtras_ = std::make_shared<GitExtrasHttp>(m_, jobs_, recallKick_, gitAuth_);
  exec_ = std::make_shared<ExecHttp>(m_, jobs_, worlds_);
  groupsHttp_ = std::make_shared<GroupsHttp>(m_, groups_);
  scriptsHttp_ = std::make_shared<ScriptsHttp>(m_, scripts_, worlds_);
  lsp_ = std::make_shared<LspHttp>(m_);
  term_ = std::make_shared<TermHttp>(m_, bins_, terms_, transcripts_, gate_, worlds_);
  sessions_ = std::make_shared<SessionsHttp>(m_, terms_, transcripts_);
  stats_ = std::make_shared<StatsHttp>(terms_);
  wake_ = std::make_shared<WakeHttp>(awake_);
  voice_ = std::make_shared<VoiceHttp>(m_->Home);
  computes_ = std::make_shared<ComputesHttp>(terms_, scripts_, disp_);
  worktrees_ = std::make_shared<WorktreesHttp>(m_, tasks_);
  search_ = std::make_shared<SearchHttp>(m_);
  runs_ = std::make_shared<RunsHttp>(disp_);
  githubAccounts_ = std::make_shared<GitHubAccountsHttp>(m_, accounts_);
  githubPulls_ = std::make_shared<GitHubPullsHttp>(m_, accounts_);
  gitIdentity_ = std::make_shared<GitIdentityHttp>(m_, accounts_);
  gitRemote_ = std::make_shared<GitRemoteHttp>(m_, accounts_, gitAuth_);
  ReviewDeps reviewDeps{reviews_, reviewCache_, scripts_, bins_.Claude};
  reviewDeps.home = m_->Home;
  if (worlds_) {
    reviewDeps.worldEnv = [w = worlds_](const std::string& folder, std::vector<std::string> env) {
      return withWorldEnv(w.get(), folder, std::move(env));
    };
  }
  reviewRuns_ = std::make_shared<ReviewService>(std::move(reviewDeps));
  review_ = std::make_shared<ReviewHttp>(m_, reviewRuns_);
  agentsShelf_ = std::make_shared<AgentsShelfHttp>(m_, disp_);
  // Without a journal a wake is answered and not recorded.
  journalAppend append;
  if (journal_) {
    append = [j = journal_](const journal::Event& e) { return j->Append(e); };
  }
  rooms_ = std::make_shared<RoomsHttp>(m_, room_, roomAuthor_, gitAuth_, std::move(append));
  hub_ = std::make_shared<HubHttp>(m_, disp_);
  companion_ = std::make_shared<CompanionHttp>(
      CompanionServices{bins_, agentCache_, agents_, ledger_, capacity_, router_, backlog_,
                        economyPath_, pricesPath_, memory_});
  journalHttp_ = std::make_shared<JournalHttp>(journal_);
  memoryHttp_ = std::make_shared<MemoryHttp>(mem_, jobs_);
  recallHttp_ = std::make_shared<RecallHttp>(recall_, m_, groups_, jobs_);
  ragHttp_ = std::make_shared<RagHttp>(rag_, mem_, jobs_);
  decisions_ = std::make_shared<DecisionsHttp>(m_, journalPath_);
  lanesHttp_ = std::make_shared<LanesHttp>(lanes_, approvals_);
  graph_ = std::make_shared<GraphHttp>(jobs_);
  mediaHttp_ = std::make_shared<MediaHttp>(m_, media_, mediaDir_, jobs_);
  recordings_ = std::make_shared<RecordingsHttp>(m_);
  import_ = std::make_shared<ImportHttp>(m_, importer_, bins_.Claude);
  features_ = std::make_shared<FeaturesHttp>(m_, indexJobs_, jobs_, tasks_, bins_.Claude);
  flowsHttp_ = std::make_shared<FlowsHttp>(m_);
  flowRuns_ = std::make_shared<flowrun::flowRuns>();
  flowRunsHttp_ = std::make_shared<FlowRunsHttp>(m_, disp_, journal_, flowRuns_);
  dockerHttp_ = std::make_shared<DockerHttp>(docker_, journal_);
  if (browsers_) browserHttp_ = std::make_shared<BrowserHttp>(browsers_);
  if (worlds_) worldsHttp_ = std::make_shared<WorldsHttp>(worlds_);
  if (brains_) {
    std::string tmp = std::filesystem::temp_directory_path().string();
    brainsHttp_ = std::make_shared<BrainsHttp>(brains_, tmp + "/vemora-brain-uploads",
                                               tmp + "/vemora-brain-snapshots", !token_.empty());
  }
}

void Server::Close() {
  if (closed_.exchange(true)) return;
  // What NewServer made ends here in this order: the round tables, the sign-ins, the terminal
  // registry, the reviews, the script runs, the importer, the flow runs, then the handlers' own
  // background tasks.
  if (hub_) hub_->Close();
  if (agents_) agents_->Close();
  if (terms_) terms_->Shutdown();
  // Reviews before script runs: a review must not go on to its next check or to the model.
  if (reviewRuns_) reviewRuns_->close();
  if (scripts_) scripts_->stop();
  // Ends the pooled language servers; the maps can still be read.
  if (importer_) importer_->Close();
  if (flowRuns_) flowRuns_->closeAll();
  tasks_.close();
}

int64_t Server::busyCount() const {
  int64_t n = jobs_.count();
  if (terms_) n += static_cast<int64_t>(terms_->LiveCount());
  if (scripts_) n += static_cast<int64_t>(scripts_->activeCount());
  if (disp_) n += disp_->activeRuns();
  if (backlog_) n += backlog_->queuedCount();
  return n;
}

// ---- options ----

ServerOption WithTerminalTranscripts(std::shared_ptr<terminal::Store> store) {
  return [v = std::move(store)](Server& s) { s.transcripts_ = v; };
}
ServerOption WithStayAwake(std::shared_ptr<wake::Keeper> keeper) {
  return [v = std::move(keeper)](Server& s) { s.awake_ = v; };
}
ServerOption WithRecallKick(std::function<void()> kick) {
  return [v = std::move(kick)](Server& s) { s.recallKick_ = v; };
}
ServerOption WithLedger(std::shared_ptr<broker::Ledger> ledger) {
  return [v = std::move(ledger)](Server& s) { s.ledger_ = v; };
}
ServerOption WithCapacity(std::shared_ptr<broker::Capacity> capacity) {
  return [v = std::move(capacity)](Server& s) { s.capacity_ = v; };
}
ServerOption WithRouter(std::shared_ptr<broker::Router> router) {
  return [v = std::move(router)](Server& s) { s.router_ = v; };
}
ServerOption WithAgentCache(std::shared_ptr<AgentCache> cache) {
  return [v = std::move(cache)](Server& s) { s.agentCache_ = v; };
}
ServerOption WithEconomy(std::string economyPath, std::string pricesPath) {
  return [economy = std::move(economyPath), prices = std::move(pricesPath)](Server& s) {
    s.economyPath_ = economy;
    s.pricesPath_ = prices;
  };
}
ServerOption WithBacklog(std::shared_ptr<Backlog> backlog) {
  return [v = std::move(backlog)](Server& s) { s.backlog_ = v; };
}
ServerOption WithLanes(std::shared_ptr<const lanes::LaneView> view) {
  return [v = std::move(view)](Server& s) { s.lanes_ = v; };
}
ServerOption WithApprovals(lanes::HumanQueues queues) {
  return [v = std::move(queues)](Server& s) { s.approvals_ = v; };
}
ServerOption WithMedia(std::shared_ptr<const media::MediaIndexer> indexer, std::string dir) {
  return [v = std::move(indexer), d = std::move(dir)](Server& s) {
    s.media_ = v;
    s.mediaDir_ = d;
  };
}
ServerOption WithGitHubAccounts(std::shared_ptr<AccountStore> store) {
  return [v = std::move(store)](Server& s) {
    if (!v) return;
    s.accounts_ = v;
    s.gitAuth_ = GitAuth(identityResolverFor(v), credentialResolverFor(v));
  };
}

ServerOption WithMemory(std::shared_ptr<companion::MemoryStore> store) {
  return [v = std::move(store)](Server& s) { s.memory_ = v; };
}
ServerOption WithJournal(std::shared_ptr<journal::Journal> journal) {
  return [v = std::move(journal)](Server& s) { s.journal_ = v; };
}
ServerOption WithJournalPath(std::string path) {
  return [v = std::move(path)](Server& s) { s.journalPath_ = v; };
}
ServerOption WithBrowserSessions(std::shared_ptr<browserpool::Pool> pool) {
  return [v = std::move(pool)](Server& s) { s.browsers_ = v; };
}
ServerOption WithDocker(std::shared_ptr<const docker::Client> client) {
  return [v = std::move(client)](Server& s) { s.docker_ = v; };
}
ServerOption WithBrains(std::shared_ptr<brains::Manager> manager) {
  return [v = std::move(manager)](Server& s) { s.brains_ = v; };
}
ServerOption WithWorlds(std::shared_ptr<worlds::Worlds> worlds) {
  return [v = std::move(worlds)](Server& s) { s.worlds_ = v; };
}

ServerOption WithRecall(std::shared_ptr<recall::RecallService> index) {
  return [v = std::move(index)](Server& s) { s.recall_ = v; };
}
ServerOption WithRag(std::shared_ptr<const rag::Loop> loop, std::shared_ptr<memory::Service> mem) {
  return [l = std::move(loop), m = std::move(mem)](Server& s) {
    s.rag_ = l;
    s.mem_ = m;
  };
}

ServerOption WithRoom(std::shared_ptr<room::Client> client) {
  return [v = std::move(client)](Server& s) { s.room_ = v; };
}
ServerOption WithRoomAuthor(std::string author) {
  return [v = std::move(author)](Server& s) { s.roomAuthor_ = v; };
}

}  // namespace runner::httpapi
