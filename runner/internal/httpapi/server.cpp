#include "runner/internal/httpapi/server.h"

#include <chrono>
#include <utility>

#include "base/fs.h"
#include "runner/internal/browserpool/pool.h"
#include "runner/internal/cdpgate/gate.h"
#include "runner/internal/fleet/agent_manager.h"
#include "runner/internal/fleet/agents.h"
#include "runner/internal/fleet/backlog.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/flowrun/registry.h"
#include "runner/internal/httpapi/features_http.h"
#include "runner/internal/httpapi/worlds_http.h"
#include "runner/internal/importer/probes/probes.h"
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
using runner::fleet::Dispatcher;
using runner::review::reviewCache;
using runner::review::ReviewDeps;
using runner::review::reviews;
using runner::review::ReviewService;
using runner::workspace::Manager;
using runner::workspace::newGroups;
using runner::workspace::removeStalePutFiles;
using runner::workspace::ScriptRuns;

namespace {

// A door's session outlives the request that opened it, and ends with the door.
std::shared_ptr<cdpgate::Gate> doorsOver(std::shared_ptr<browserpool::Pool> pool) {
  return std::make_shared<cdpgate::Gate>(
      [pool = std::move(pool)](const std::string& key,
                               const std::string& desk) -> base::Result<cdpgate::Browser> {
        auto sess = pool->Open(base::Context::background(),
                               browserpool::OpenRequest{"agent:" + key, desk, 0, 0});
        if (!sess) return base::fail(sess.error());
        return cdpgate::Browser{
            [pool, id = sess->id](const std::string& target, browserpool::DevToolsSink sink) {
              return pool->DevTools(id, target, std::move(sink));
            },
            [pool, id = sess->id] { (void)pool->Close(base::Context::background(), id); }};
      });
}

// The registry's janitor lives as long as the process, so its context never ends.
std::shared_ptr<terminal::Registry> terminalsWith(std::shared_ptr<terminal::Store> transcripts,
                                                  const std::shared_ptr<cdpgate::Gate>& gate) {
  return terminal::Registry::NewRegistry(
      base::Context::background(),
      {terminal::WithTranscripts(std::move(transcripts)), terminal::WithHint(mcpsetup::Hint),
       terminal::WithOnGone([gate = std::weak_ptr<cdpgate::Gate>(gate)](const std::string& sid) {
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
}

}  // namespace

Server::~Server() { Close(); }

std::unique_ptr<Server> NewServer(std::shared_ptr<Manager> m, std::string token, AgentBinaries bins,
                                  std::shared_ptr<Dispatcher> disp,
                                  std::vector<ServerOption> options) {
  if (!m) m = std::make_shared<Manager>();
  ServiceSet given;
  for (auto& opt : options) {
    if (opt) opt(given);
  }
  if (!given.agentCache) given.agentCache = std::make_shared<AgentCache>();
  bool runnerToken = !token.empty();
  std::unique_ptr<Server> s(new Server(std::move(token), given.allowedOrigins, given.backlog));
  Commons& c = s->commons_;
  c.m = std::move(m);
  c.bins = std::move(bins);
  c.disp = std::move(disp);
  // Beside the agent runs' output, in the runner's own folder of the workspaces root.
  c.scripts = std::make_shared<ScriptRuns>(
      c.m->Root.empty() ? "" : base::fs::join(c.m->Root, workspace::kRunsFolder, "scripts"));
  c.groups = newGroups(c.m->Root);
  c.importer =
      importer::probes::NewLiveService(lsp::extraBinDirs(c.m->Env.get("GOPATH"), c.m->Home));
  c.featureIndex = std::make_shared<IndexJobs>();
  if (c.disp) c.disp->setGitAuth(given.gitAuth);
  c.agents = std::make_shared<AgentManager>(c.bins, given.agentCache);
  if (given.browsers) c.gate = doorsOver(given.browsers);
  c.terms = terminalsWith(given.transcripts, c.gate);
  ReviewDeps reviewDeps{std::make_shared<reviews>(), std::make_shared<reviewCache>(), c.scripts,
                        c.bins.Claude};
  reviewDeps.home = c.m->Home;
  if (given.worlds) {
    reviewDeps.worldEnv = [w = given.worlds](const std::string& folder,
                                             std::vector<std::string> env) {
      return withWorldEnv(w.get(), folder, std::move(env));
    };
  }
  c.reviews = std::make_shared<ReviewService>(std::move(reviewDeps));
  c.flowRuns = std::make_shared<flowrun::FlowRuns>();
  s->features_ = makeFeatures(
      given, c, [raw = s.get()] { return raw->busyCount(); }, runnerToken);
  (void)c.tasks.start([root = c.m->Root, since = std::chrono::system_clock::now()](
                          std::stop_token stop) { removeStalePutFiles(root, since, stop); });
  return s;
}

void Server::Close() {
  if (closed_.exchange(true)) return;
  // What NewServer made ends here in this order: the features' own work (the round tables), the
  // sign-ins, the terminal registry, the reviews, the script runs, the importer, the flow runs,
  // then the background tasks the handlers started.
  for (const auto& f : features_) f->close();
  Commons& c = commons_;
  if (c.agents) c.agents->Close();
  if (c.terms) c.terms->Shutdown();
  // Reviews before script runs: a review must not go on to its next check or to the model.
  if (c.reviews) c.reviews->close();
  if (c.scripts) c.scripts->stop();
  // Ends the pooled language servers; the maps can still be read.
  if (c.importer) c.importer->Close();
  if (c.flowRuns) c.flowRuns->closeAll();
  c.tasks.close();
}

int64_t Server::busyCount() const {
  const Commons& c = commons_;
  int64_t n = c.jobs.count();
  if (c.terms) n += static_cast<int64_t>(c.terms->LiveCount());
  if (c.scripts) n += static_cast<int64_t>(c.scripts->activeCount());
  if (c.disp) n += c.disp->activeRuns();
  if (backlog_) n += backlog_->queuedCount();
  return n;
}

}  // namespace runner::httpapi
