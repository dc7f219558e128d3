#pragma once

// The lanes a flow run started by the server gets, and the agent steps carried out by the
// server's fleet: the agent lane's sender turns a call into a fleet run, waits for its end and
// turns its output lines into the step's values.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/fleet/runs.h"
#include "runner/internal/flowfile/flowfile.h"
#include "runner/internal/flowrun/lanes.h"
#include "runner/internal/flowrun/registry.h"

namespace runner::fleet {
class Dispatcher;
}  // namespace runner::fleet

namespace runner::httpapi {

// A lane that can never run here, and why.
class laneOutOfReach : public flowrun::Lane {
 public:
  laneOutOfReach(std::string id, std::string lack) : id_(std::move(id)), lack_(std::move(lack)) {}
  std::string ID() const override { return id_; }
  base::Result<flowrun::Out> Run(const base::Context& ctx, const flowrun::In& in) override;

 private:
  std::string id_;
  std::string lack_;
};

struct FlowLanes {
  flowrun::Lanes lanes;
  flowrun::LaneFacts facts;
};

// One lane per offer of the run file's lane table, chosen by the part of its id before the
// first "."; an offer of another family gets none. Never fails.
FlowLanes flowLanes(const std::shared_ptr<fleet::Dispatcher>& disp, const std::string& project,
                    const std::string& ws, const flowfile::Pair& pair);

// One agent step as one fleet run in the workspace `ws`, waited for.
base::Result<flowrun::AgentReply> sendToFleet(fleet::Dispatcher& disp, const base::Context& ctx,
                                              const std::string& ws,
                                              const flowrun::AgentCall& call);

// The run's record once it has ended; false when the context ended first or the run is unknown.
std::pair<fleet::Run, bool> awaitFleetRun(fleet::Dispatcher& disp, const base::Context& ctx,
                                          const std::string& id);

// The first text that is not blank and not "<nil>", trimmed; empty when there is none.
std::string firstWord(const std::vector<std::string>& texts);

}  // namespace runner::httpapi
