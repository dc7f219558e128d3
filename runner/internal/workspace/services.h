#pragma once

// The services that server options carry. The interfaces are declared here, beside the handlers
// that use them; each feature adds its operations when its handlers land. Types owned by other
// packages are only named here.

#include <map>
#include <memory>
#include <string>

namespace runner::terminal {
class Registry;
class Store;
}  // namespace runner::terminal
namespace runner::broker {
class Capacity;
class Router;
}  // namespace runner::broker
namespace runner::wake {
class Keeper;
}  // namespace runner::wake
namespace runner::lanes {
class Queue;
}  // namespace runner::lanes
namespace runner::importer {
class Service;
}  // namespace runner::importer
namespace runner::browserpool {
class Pool;
}  // namespace runner::browserpool
namespace runner::cdpgate {
class Gate;
}  // namespace runner::cdpgate
namespace runner::rag {
class Loop;
}  // namespace runner::rag
namespace runner::memory {
class Service;
}  // namespace runner::memory
namespace runner::room {
class Client;
}  // namespace runner::room

namespace runner::workspace {

// Companion memory file: Append, List.
class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
};

// Work journal with its mirror: Append, Fold, List.
class Journal {
 public:
  virtual ~Journal() = default;
};

// Lane table: Map, Name, Offers, Preference.
class LaneView {
 public:
  virtual ~LaneView() = default;
};

// Docker Engine client: Act, Containers, Images, Logs, RemoveImage, RemoveVolume, Usage, Volumes.
class Containers {
 public:
  virtual ~Containers() = default;
};

// Task worlds: Create, Delete, EnvFor, Get, List, Reinstall, Reset, Sleep, Up.
class Worlds {
 public:
  virtual ~Worlds() = default;
};

// Local search index: Recall, RecallWithin, Reindex, Status, Terms.
class RecallService {
 public:
  virtual ~RecallService() = default;
};

// Media indexer: Caps, Index.
class MediaIndexer {
 public:
  virtual ~MediaIndexer() = default;
};

// Knowledge-base containers: Destroy, Import, ImportArchive, IssueToken, List, Provision,
// RebuildGraph, Snapshot.
class Brains {
 public:
  virtual ~Brains() = default;
};

// Usage ledger of the provider broker: Append, List.
class Ledger {
 public:
  virtual ~Ledger() = default;
};

// Kinds of this package that their features define.
class Dispatcher;    // the agent-run dispatcher
class AgentManager;  // login and logout processes of the agent tools
class Backlog;       // the background queue of agent runs
class AccountStore;  // GitHub accounts
class Groups;        // workspace groups, kept beside the workspaces root
struct scriptRuns;   // script runs of this server
struct reviews;      // code-review runs by id
struct reviewCache;  // cached check results by key
struct flowRuns;     // live flow runs by id
struct roomCursors;  // last message number seen per hub room topic
struct indexJobs;    // feature-index jobs by workspace

using Approvals = std::map<std::string, std::shared_ptr<lanes::Queue>>;

}  // namespace runner::workspace
