// The runner's whole HTTP API: the feature objects in the order their rows are installed, each
// made with the services it uses and bringing its own rows. Every pattern but /healthz passes the
// token check; all pass the rest of the guard.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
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
#include "runner/internal/httpapi/server.h"
#include "runner/internal/httpapi/sessions_http.h"
#include "runner/internal/httpapi/stats_http.h"
#include "runner/internal/httpapi/term_http.h"
#include "runner/internal/httpapi/voice_http.h"
#include "runner/internal/httpapi/wake_http.h"
#include "runner/internal/httpapi/workspaces_http.h"
#include "runner/internal/httpapi/worktrees_http.h"
#include "runner/internal/httpapi/worlds_http.h"
#include "runner/internal/journal/store.h"

namespace runner::httpapi {

namespace {

std::string absence(const ServiceSet& s, const std::string& feature) {
  auto it = s.absent.find(feature);
  return it == s.absent.end() ? std::string() : it->second;
}

}  // namespace

std::vector<std::shared_ptr<HttpFeature>> makeFeatures(const ServiceSet& s, Commons& c,
                                                       std::function<int64_t()> busy,
                                                       bool runnerToken) {
  // Without a journal a wake is answered and not recorded.
  journalAppend append;
  if (s.journal) {
    append = [j = s.journal](const journal::Event& e) { return j->Append(e); };
  }
  std::string brainUploads, brainSnapshots;
  if (s.brains) {
    std::string tmp = base::tempFolder();
    // Each upload and snapshot makes a private folder of its own in there.
    brainUploads = tmp;
    brainSnapshots = tmp;
  }
  const std::string& claude = c.bins.Claude;
  return {
      std::make_shared<HealthHttp>(c.terms, std::move(busy), c.tasks, c.bins, s.agentCache),
      std::make_shared<VoiceHttp>(c.m->Home),
      std::make_shared<CompanionHttp>(CompanionServices{c.bins, s.agentCache, c.agents, s.ledger,
                                                        s.capacity, s.router, s.backlog,
                                                        s.economyPath, s.pricesPath, s.memory}),
      std::make_shared<WakeHttp>(s.awake),
      std::make_shared<DecisionsHttp>(c.m, s.journalPath),
      std::make_shared<JournalHttp>(s.journal),
      std::make_shared<BrainsHttp>(s.brains, brainUploads, brainSnapshots, runnerToken),
      std::make_shared<BrowserHttp>(s.browsers),
      std::make_shared<WorldsHttp>(s.worlds),
      std::make_shared<DockerHttp>(s.docker, s.journal, absence(s, "docker")),
      std::make_shared<RoomsHttp>(c.m, s.room, s.roomAuthor, s.gitAuth, std::move(append)),
      std::make_shared<RecallHttp>(s.recall, c.m, c.groups, c.jobs),
      std::make_shared<WorkspacesHttp>(c.m, c.groups, c.jobs, s.recallKick, s.gitAuth),
      std::make_shared<RecordingsHttp>(c.m),
      std::make_shared<MediaHttp>(c.m, s.media, s.mediaDir, c.jobs),
      std::make_shared<RagHttp>(s.rag, s.mem, c.jobs),
      std::make_shared<MemoryHttp>(s.mem, c.jobs),
      std::make_shared<FilesHttp>(c.m, s.recallKick, s.gitAuth),
      std::make_shared<GitHttp>(c.m, s.recallKick, s.gitAuth),
      std::make_shared<GitSyncHttp>(c.m, c.jobs, s.recallKick, s.gitAuth, c.tasks, c.reviews),
      std::make_shared<GitMergeHttp>(c.m, c.jobs, s.recallKick, s.gitAuth),
      std::make_shared<GitRemoteHttp>(c.m, s.accounts, s.gitAuth),
      std::make_shared<GitHubPullsHttp>(c.m, s.accounts),
      std::make_shared<ReviewHttp>(c.m, c.reviews),
      std::make_shared<GitIdentityHttp>(c.m, s.accounts),
      std::make_shared<GitHubAccountsHttp>(c.m, s.accounts),
      std::make_shared<GitExtrasHttp>(c.m, c.jobs, s.recallKick, s.gitAuth),
      std::make_shared<SearchHttp>(c.m),
      std::make_shared<WorktreesHttp>(c.m, c.tasks),
      std::make_shared<HubHttp>(c.m, c.disp),
      std::make_shared<ExecHttp>(c.m, c.jobs, s.worlds),
      std::make_shared<ScriptsHttp>(c.m, c.scripts, s.worlds),
      std::make_shared<TermHttp>(c.m, c.bins, c.terms, s.transcripts, c.gate, s.worlds),
      std::make_shared<StatsHttp>(c.terms),
      std::make_shared<ComputesHttp>(c.terms, c.scripts, c.disp),
      std::make_shared<GroupsHttp>(c.m, c.groups),
      std::make_shared<SessionsHttp>(c.m, c.terms, s.transcripts),
      std::make_shared<LspHttp>(c.m),
      std::make_shared<ImportHttp>(c.m, c.importer, claude),
      std::make_shared<FeaturesHttp>(c.m, c.featureIndex, c.jobs, c.tasks, claude),
      std::make_shared<GraphHttp>(c.jobs),
      std::make_shared<FlowsHttp>(c.m),
      std::make_shared<FlowRunsHttp>(c.m, c.disp, s.journal, c.flowRuns),
      std::make_shared<AgentsShelfHttp>(c.m, c.disp),
      std::make_shared<LanesHttp>(s.lanes, s.approvals, absence(s, "lanes")),
      std::make_shared<RunsHttp>(c.disp),
  };
}

std::vector<Route> Server::routeTable() {
  std::vector<Route> table;
  for (const auto& f : features_) {
    for (auto& route : f->routes()) table.push_back(std::move(route));
  }
  return table;
}

void Server::Register(base::http::Mux& mux) {
  for (auto& route : routeTable()) {
    std::vector<std::string> quick;
    for (const auto& row : route.methods) {
      if (row.quick) quick.push_back(row.method);
    }
    auto h = route.open ? open(std::move(route.methods)) : guard(std::move(route.methods));
    mux.handle(route.pattern, std::move(h), std::move(quick));
  }
}

}  // namespace runner::httpapi
