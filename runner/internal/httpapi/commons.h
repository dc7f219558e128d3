#pragma once

// What the server makes itself and lends its features. It is made before any feature and
// outlives them all; Server::Close ends its parts in their order.

#include <memory>

#include "base/task_set.h"
#include "runner/internal/fleet/agents.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::fleet {
class AgentManager;
class Dispatcher;
}  // namespace runner::fleet
namespace runner::workspace {
class Groups;
struct ScriptRuns;
}  // namespace runner::workspace
namespace runner::terminal {
class Registry;
}
namespace runner::review {
class ReviewService;
}
namespace runner::importer {
class Service;
}
namespace runner::flowrun {
class FlowRuns;
}
namespace runner::cdpgate {
class Gate;
}

namespace runner::httpapi {

class IndexJobs;

struct Commons {
  // Given to NewServer.
  std::shared_ptr<workspace::Manager> m;
  fleet::AgentBinaries bins;
  std::shared_ptr<fleet::Dispatcher> disp;
  // The sign-ins over the capability cache.
  std::shared_ptr<fleet::AgentManager> agents;
  std::shared_ptr<workspace::ScriptRuns> scripts;
  std::shared_ptr<terminal::Registry> terms;
  std::shared_ptr<workspace::Groups> groups;
  std::shared_ptr<review::ReviewService> reviews;
  // The maps of the workspaces.
  std::shared_ptr<importer::Service> importer;
  // The feature index jobs' records.
  std::shared_ptr<IndexJobs> featureIndex;
  std::shared_ptr<flowrun::FlowRuns> flowRuns;
  // Made with the browser sessions: every terminal's DevTools door.
  std::shared_ptr<cdpgate::Gate> gate;
  busyMeter jobs;
  base::TaskSet tasks;
};

}  // namespace runner::httpapi
