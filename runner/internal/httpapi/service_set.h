#pragma once

// The services a runner hands its server, made by the assembly: each feature takes the ones it
// uses, and a feature whose service is absent answers that this runner does not carry it.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/lanes/registry.h"

namespace runner::fleet {
class AgentCache;
class Backlog;
}  // namespace runner::fleet
namespace runner::github {
class AccountStore;
}
namespace runner::terminal {
class Store;
}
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

namespace runner::httpapi {

struct ServiceSet {
  // Trimmed, without a final "/"; an empty Origin is always allowed.
  std::set<std::string, std::less<>> allowedOrigins;
  std::shared_ptr<terminal::Store> transcripts;
  std::shared_ptr<wake::Keeper> awake;
  std::function<void()> recallKick;
  std::shared_ptr<broker::Ledger> ledger;
  std::shared_ptr<broker::Capacity> capacity;
  std::shared_ptr<broker::Router> router;
  // The server makes its own when none is given.
  std::shared_ptr<fleet::AgentCache> agentCache;
  std::shared_ptr<github::AccountStore> accounts;
  // What git is offered by every handler and by the dispatcher's runs; empty without accounts.
  gitops::GitAuth gitAuth;
  std::shared_ptr<room::Client> room;
  std::string roomAuthor;
  std::string economyPath;
  std::string pricesPath;
  std::shared_ptr<fleet::Backlog> backlog;
  std::shared_ptr<companion::MemoryStore> memory;
  std::shared_ptr<journal::Journal> journal;
  std::string journalPath;
  std::shared_ptr<const lanes::LaneView> lanes;
  lanes::HumanQueues approvals;
  std::shared_ptr<const media::MediaIndexer> media;
  std::string mediaDir;
  std::shared_ptr<const docker::Client> docker;
  std::shared_ptr<brains::Manager> brains;
  std::shared_ptr<recall::RecallService> recall;
  std::shared_ptr<const rag::Loop> rag;
  // The assistant memory comes together with the ask loop.
  std::shared_ptr<memory::Service> mem;
  std::shared_ptr<browserpool::Pool> browsers;
  std::shared_ptr<worlds::Worlds> worlds;
  // Feature name ("docker", "lanes") to why the assembly could not make its service, for the
  // feature's answers to say instead of a general "not configured".
  std::map<std::string, std::string> absent;
};

// One entry of the set; the assembly names each one it gives.
using ServerOption = std::function<void(ServiceSet&)>;

ServerOption WithAllowedOrigins(std::vector<std::string> origins);
ServerOption WithTerminalTranscripts(std::shared_ptr<terminal::Store> store);
ServerOption WithStayAwake(std::shared_ptr<wake::Keeper> keeper);
ServerOption WithRecallKick(std::function<void()> kick);
ServerOption WithLedger(std::shared_ptr<broker::Ledger> ledger);
ServerOption WithCapacity(std::shared_ptr<broker::Capacity> capacity);
ServerOption WithRouter(std::shared_ptr<broker::Router> router);
// The capability cache the server reads and its sign-ins refresh.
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
// Why the service of `feature` is missing, in words a user can act on.
ServerOption WithoutService(std::string feature, std::string why);

}  // namespace runner::httpapi
