#pragma once

// Where a request's project lives: the workspace it names, or the workspaces root when it names
// none. The flows keep their files below it, and the agent definitions sit beside them. Also the
// flow-name check that every route naming a stored flow makes first.

#include <optional>
#include <string>

#include "runner/internal/httpapi/handler.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::httpapi {

struct FlowHome {
  std::string project;  // links resolved where that works; the root is taken as it is
  std::string flows;    // <project>/.vemora/flows
};

// Answers 400 "bad_request" (an id the manager refuses) or 404 "not_found" (no such folder)
// itself and gives nothing, in which case the handler returns at once.
std::optional<FlowHome> flowHome(W& w, const workspace::Manager& m, const std::string& id);

// Answers 400 "bad_name" itself and gives false when the name breaks the flow-name rule.
bool flowName(W& w, const std::string& name);

}  // namespace runner::httpapi
