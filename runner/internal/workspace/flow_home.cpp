#include "runner/internal/workspace/flow_home.h"

#include "base/fs.h"
#include "runner/internal/workspace/answer.h"

namespace runner::workspace {

std::optional<FlowHome> flowHome(W& w, const Manager& m, const std::string& id) {
  FlowHome home;
  if (id.empty()) {
    home.project = m.Root;
  } else {
    auto dir = m.dir(id);
    if (!dir) {
      writeErr(w, 400, "bad_request", dir.error().message());
      return std::nullopt;
    }
    auto st = base::fs::stat(*dir);
    if (!st || !st->isDir()) {
      writeErr(w, 404, "not_found", "workspace not found");
      return std::nullopt;
    }
    auto real = base::fs::realPath(*dir);
    home.project = real ? *real : *dir;
  }
  home.flows = base::fs::join(home.project, ".vemora", "flows");
  return home;
}

}  // namespace runner::workspace
