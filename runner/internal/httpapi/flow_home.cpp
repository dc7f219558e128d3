#include "runner/internal/httpapi/flow_home.h"

#include "base/error.h"
#include "base/fs.h"
#include "runner/internal/flowfile/flowfile.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {

using runner::workspace::Manager;

std::optional<FlowHome> flowHome(W& w, const Manager& m, const std::string& id) {
  FlowHome home;
  if (id.empty()) {
    home.project = m.Root;
  } else {
    auto ws = workspaceDir(w, m, id);
    if (!ws) return std::nullopt;
    home.project = std::move(ws->dir);
  }
  home.flows = base::fs::join(home.project, ".vemora", "flows");
  return home;
}

bool flowName(W& w, const std::string& name) {
  if (flowfile::ValidName(name)) return true;
  writeErr(w, 400, "bad_name",
           "flow name " + base::quote(name) + " must match ^[a-z0-9][a-z0-9-]*$");
  return false;
}

}  // namespace runner::httpapi
