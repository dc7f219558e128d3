// Writing a whole project into an empty workspace in one request.

#include <algorithm>

#include "base/fs.h"
#include "runner/internal/workspace/answer.h"
#include "runner/internal/workspace/files.h"
#include "runner/internal/workspace/gitcmd.h"
#include "runner/internal/workspace/paths.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::workspace {

base::Result<bool> workspaceIsEmpty(const std::string& folder) {
  auto entries = base::fs::readDir(folder);
  if (!entries) return base::fail(entries.error());
  return std::all_of(entries->begin(), entries->end(),
                     [](const base::fs::DirEntry& e) { return e.name == ".git"; });
}

}  // namespace runner::workspace
