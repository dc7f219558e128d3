#include "runner/internal/httpapi/flow_home.h"

#include "base/fs.h"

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

}  // namespace runner::httpapi
