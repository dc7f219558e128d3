#include "runner/internal/workspace/server.h"

#include <utility>

#include "base/fs.h"
#include "runner/internal/mcpsetup/mcpsetup.h"
#include "runner/internal/stats/stats.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/workspace/answer.h"
#include "runner/internal/workspace/paths.h"
#include "runner/internal/workspace/script_run.h"

namespace runner::workspace {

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
  for (auto& opt : options) {
    if (opt) opt(*s);
  }
  // The registry's janitor lives as long as the process, so its context never ends.
  s->terms_ = terminal::Registry::NewRegistry(
      base::Context::background(),
      {terminal::WithTranscripts(s->transcripts_), terminal::WithHint(mcpsetup::Hint),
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
  return s;
}

void Server::Close() {
  if (closed_.exchange(true)) return;
  // What NewServer made ends here in this order: the agent manager and the importer (as their
  // features make them), the terminal registry, then the flow runs.
  if (terms_) terms_->Shutdown();
  if (scripts_) scripts_->stop();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

std::optional<WsDir> Server::wsDir(W& w, R& r) const {
  std::string id = r.pathValue("id");
  auto dir = m_->dir(id);
  if (!dir) {
    writeErr(w, 400, "bad_request", dir.error().message());
    return std::nullopt;
  }
  auto info = base::fs::stat(*dir);
  if (!info || !info->isDir()) {
    writeErr(w, 404, "not_found", "workspace not found");
    return std::nullopt;
  }
  auto real = base::fs::realPath(*dir);
  return WsDir{real ? *real : *dir, std::move(id)};
}

std::optional<WildcardPath> wildcardPath(base::http::ResponseWriter& w, base::http::Request& r,
                                         const std::string& root) {
  std::string rel = r.pathValue("path");
  auto abs = checkedPath(root, rel);
  if (!abs) {
    writeErr(w, 400, "bad_request", abs.error().message());
    return std::nullopt;
  }
  return WildcardPath{std::move(*abs), std::move(rel)};
}

void Server::handleCompanionContext(W& w, R&) { writeJSON(w, 200, base::json::Value::object()); }

// ---- options ----

ServerOption WithWorlds(std::shared_ptr<Worlds> worlds) {
  return [v = std::move(worlds)](Server& s) { s.worlds_ = v; };
}
ServerOption WithDocker(std::shared_ptr<Containers> docker) {
  return [v = std::move(docker)](Server& s) { s.docker_ = v; };
}
ServerOption WithBrains(std::shared_ptr<Brains> brains) {
  return [v = std::move(brains)](Server& s) { s.brains_ = v; };
}
ServerOption WithLedger(std::shared_ptr<Ledger> ledger) {
  return [v = std::move(ledger)](Server& s) { s.ledger_ = v; };
}
ServerOption WithMemory(std::shared_ptr<MemoryStore> memory) {
  return [v = std::move(memory)](Server& s) { s.memory_ = v; };
}
ServerOption WithJournal(std::shared_ptr<Journal> journal) {
  return [v = std::move(journal)](Server& s) { s.journal_ = v; };
}
ServerOption WithJournalPath(std::string path) {
  return [v = std::move(path)](Server& s) { s.journalPath_ = v; };
}
ServerOption WithRoom(std::shared_ptr<room::Client> room) {
  return [v = std::move(room)](Server& s) { s.room_ = v; };
}
ServerOption WithRoomAuthor(std::string authorID) {
  return [v = std::move(authorID)](Server& s) { s.roomAuthorID_ = v; };
}
ServerOption WithLanes(std::shared_ptr<LaneView> lanes) {
  return [v = std::move(lanes)](Server& s) { s.lanes_ = v; };
}
ServerOption WithApprovals(Approvals approvals) {
  return [v = std::move(approvals)](Server& s) { s.approvals_ = v; };
}
ServerOption WithCapacity(std::shared_ptr<broker::Capacity> capacity) {
  return [v = std::move(capacity)](Server& s) { s.capacity_ = v; };
}
ServerOption WithRouter(std::shared_ptr<broker::Router> router) {
  return [v = std::move(router)](Server& s) { s.router_ = v; };
}
ServerOption WithEconomy(std::string economyPath, std::string pricesPath) {
  return [e = std::move(economyPath), p = std::move(pricesPath)](Server& s) {
    s.economyPath_ = e;
    s.pricesPath_ = p;
  };
}
ServerOption WithTerminalTranscripts(std::shared_ptr<terminal::Store> store) {
  return [v = std::move(store)](Server& s) { s.transcripts_ = v; };
}
ServerOption WithStayAwake(std::shared_ptr<wake::Keeper> keeper) {
  return [v = std::move(keeper)](Server& s) { s.awake_ = v; };
}
ServerOption WithBacklog(std::shared_ptr<Backlog> backlog) {
  return [v = std::move(backlog)](Server& s) { s.backlog_ = v; };
}
ServerOption WithMedia(std::shared_ptr<MediaIndexer> media, std::string dir) {
  return [v = std::move(media), d = std::move(dir)](Server& s) {
    s.media_ = v;
    s.mediaDir_ = d;
  };
}
ServerOption WithRecall(std::shared_ptr<RecallService> recall) {
  return [v = std::move(recall)](Server& s) { s.recall_ = v; };
}
ServerOption WithRecallKick(std::function<void()> kick) {
  return [v = std::move(kick)](Server& s) { s.recallKick_ = v; };
}
ServerOption WithRag(std::shared_ptr<rag::Loop> loop, std::shared_ptr<memory::Service> mem) {
  return [l = std::move(loop), m = std::move(mem)](Server& s) {
    s.rag_ = l;
    s.mem_ = m;
  };
}
ServerOption WithGitHubAccounts(std::shared_ptr<AccountStore> accounts) {
  // The git credential and identity resolvers made from the store are installed here too once
  // the git feature provides them; an empty store leaves them untouched.
  return [v = std::move(accounts)](Server& s) { s.accounts_ = v; };
}
ServerOption WithBrowserSessions(std::shared_ptr<browserpool::Pool> pool) {
  return [v = std::move(pool)](Server& s) { s.browsers_ = v; };
}

}  // namespace runner::workspace
