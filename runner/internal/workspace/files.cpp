// Clearing what killed file writes leave behind.

#include "runner/internal/workspace/files.h"

#include <chrono>
#include <string>

#include "base/fs.h"
#include "base/fs_beneath.h"

namespace runner::workspace {

void removeStalePutFiles(const std::string& root, std::chrono::system_clock::time_point before,
                         const std::stop_token& stop) {
  auto workspaces = base::fs::readDir(root);
  if (!workspaces) return;
  for (const auto& ws : *workspaces) {
    if (stop.stop_requested()) return;
    if (ws.type != base::fs::Type::kDir && ws.type != base::fs::Type::kSymlink) continue;
    auto wsFd = base::fs::openRoot(base::fs::join(root, ws.name));
    if (!wsFd) continue;
    (void)base::fs::walk(
        base::fs::join(root, ws.name),
        [&](const base::fs::WalkEntry& e) {
          if (stop.stop_requested()) return base::fs::WalkAction::kStop;
          if (e.type == base::fs::Type::kDir && e.name == ".git") {
            return base::fs::WalkAction::kSkipDir;
          }
          if (e.type != base::fs::Type::kFile || !e.name.starts_with(kPutTempPrefix)) {
            return base::fs::WalkAction::kContinue;
          }
          if (auto info = e.lstat(); info && info->mtime < before) {
            (void)base::fs::unlinkBeneath(wsFd->get(), e.rel);
          }
          return base::fs::WalkAction::kContinue;
        },
        [](const std::string&, const base::Error&) { return base::fs::WalkAction::kSkipDir; });
  }
}

}  // namespace runner::workspace
