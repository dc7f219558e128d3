#pragma once

// Where a request's project lives: the workspace it names, or the workspaces root when it names
// none. The flows keep their files below it, and the agent definitions sit beside them.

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

}  // namespace runner::httpapi
