// Clearing what killed file writes leave behind.

#include "runner/internal/workspace/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "runner/internal/workspace/tables.h"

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

std::string fileContentType(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "text/plain; charset=utf-8";
  std::string ext = base::lowerASCII(last.substr(dot));
  if (auto t = contentTypeByExt(ext)) return std::string(*t);
  // The system's table of media types.
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, e;
    words >> type;
    while (words >> e) {
      if ("." + e == ext) return type;
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace runner::workspace
