// Writing a whole project into an empty workspace in one request.

#include <algorithm>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "runner/internal/workspace/files.h"

namespace runner::workspace {

base::Result<bool> workspaceIsEmpty(int rootFd) {
  auto entries = base::fs::readDir("/proc/self/fd/" + std::to_string(rootFd));
  if (!entries) return base::fail(entries.error());
  return std::all_of(entries->begin(), entries->end(),
                     [](const base::fs::DirEntry& e) { return e.name == ".git"; });
}

base::Status writeFilesBeneath(int rootFd, const std::map<std::string, std::string>& files,
                               int64_t& written) {
  for (const auto& [rel, text] : files) {
    size_t cut = rel.rfind('/');
    std::string_view parent =
        cut == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, cut);
    if (auto st = base::fs::makeDirsBeneath(rootFd, parent, 0755); !st) return st;
    if (auto st = writeFileBeneath(rootFd, rel, text); !st) return st;
    ++written;
  }
  return {};
}

}  // namespace runner::workspace
