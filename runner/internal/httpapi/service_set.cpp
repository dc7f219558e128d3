#include "runner/internal/httpapi/service_set.h"

#include <type_traits>
#include <utility>

#include "runner/internal/github/credentials.h"
#include "runner/internal/github/github_accounts.h"

namespace runner::httpapi {

namespace {

// The option that sets one member of the set.
template <class T>
ServerOption setting(T ServiceSet::*member, std::type_identity_t<T> value) {
  return [member, v = std::move(value)](ServiceSet& s) { s.*member = v; };
}

}  // namespace

ServerOption WithTerminalTranscripts(std::shared_ptr<terminal::Store> store) {
  return setting(&ServiceSet::transcripts, std::move(store));
}
ServerOption WithStayAwake(std::shared_ptr<wake::Keeper> keeper) {
  return setting(&ServiceSet::awake, std::move(keeper));
}
ServerOption WithRecallKick(std::function<void()> kick) {
  return setting(&ServiceSet::recallKick, std::move(kick));
}
ServerOption WithLedger(std::shared_ptr<broker::Ledger> ledger) {
  return setting(&ServiceSet::ledger, std::move(ledger));
}
ServerOption WithCapacity(std::shared_ptr<broker::Capacity> capacity) {
  return setting(&ServiceSet::capacity, std::move(capacity));
}
ServerOption WithRouter(std::shared_ptr<broker::Router> router) {
  return setting(&ServiceSet::router, std::move(router));
}
ServerOption WithAgentCache(std::shared_ptr<fleet::AgentCache> cache) {
  return setting(&ServiceSet::agentCache, std::move(cache));
}
ServerOption WithGitHubAccounts(std::shared_ptr<github::AccountStore> store) {
  return [v = std::move(store)](ServiceSet& s) {
    if (!v) return;
    s.accounts = v;
    s.gitAuth = gitops::GitAuth(github::identityResolverFor(v), github::credentialResolverFor(v));
  };
}
ServerOption WithRoom(std::shared_ptr<room::Client> client) {
  return setting(&ServiceSet::room, std::move(client));
}
ServerOption WithRoomAuthor(std::string author) {
  return setting(&ServiceSet::roomAuthor, std::move(author));
}
ServerOption WithEconomy(std::string economyPath, std::string pricesPath) {
  return [economy = std::move(economyPath), prices = std::move(pricesPath)](ServiceSet& s) {
    s.economyPath = economy;
    s.pricesPath = prices;
  };
}
ServerOption WithBacklog(std::shared_ptr<fleet::Backlog> backlog) {
  return setting(&ServiceSet::backlog, std::move(backlog));
}
ServerOption WithMemory(std::shared_ptr<companion::MemoryStore> store) {
  return setting(&ServiceSet::memory, std::move(store));
}
ServerOption WithJournal(std::shared_ptr<journal::Journal> journal) {
  return setting(&ServiceSet::journal, std::move(journal));
}
ServerOption WithJournalPath(std::string path) {
  return setting(&ServiceSet::journalPath, std::move(path));
}
ServerOption WithLanes(std::shared_ptr<const lanes::LaneView> view) {
  return setting(&ServiceSet::lanes, std::move(view));
}
ServerOption WithApprovals(lanes::HumanQueues queues) {
  return setting(&ServiceSet::approvals, std::move(queues));
}
ServerOption WithMedia(std::shared_ptr<const media::MediaIndexer> indexer, std::string dir) {
  return [v = std::move(indexer), d = std::move(dir)](ServiceSet& s) {
    s.media = v;
    s.mediaDir = d;
  };
}
ServerOption WithDocker(std::shared_ptr<const docker::Client> client) {
  return setting(&ServiceSet::docker, std::move(client));
}
ServerOption WithBrains(std::shared_ptr<brains::Manager> manager) {
  return setting(&ServiceSet::brains, std::move(manager));
}
ServerOption WithRecall(std::shared_ptr<recall::RecallService> index) {
  return setting(&ServiceSet::recall, std::move(index));
}
ServerOption WithRag(std::shared_ptr<const rag::Loop> loop, std::shared_ptr<memory::Service> mem) {
  return [l = std::move(loop), m = std::move(mem)](ServiceSet& s) {
    s.rag = l;
    s.mem = m;
  };
}
ServerOption WithBrowserSessions(std::shared_ptr<browserpool::Pool> pool) {
  return setting(&ServiceSet::browsers, std::move(pool));
}
ServerOption WithWorlds(std::shared_ptr<worlds::Worlds> service) {
  return setting(&ServiceSet::worlds, std::move(service));
}

ServerOption WithoutService(std::string feature, std::string why) {
  return [f = std::move(feature), w = std::move(why)](ServiceSet& s) { s.absent[f] = w; };
}

}  // namespace runner::httpapi
