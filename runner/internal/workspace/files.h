#pragma once

// Helpers of the file, folder-browser and materialize routes.

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "runner/internal/paths/write_beneath.h"

namespace runner::workspace {

// The content type of a file by its extension, without regard to case.
std::string fileContentType(std::string_view name);
// The sub-folders of an absolute folder (empty: the home folder) for the folder picker. `home` is
// the home folder the runner was given; empty: the account's, else "/".
base::Result<base::json::Value> Browse(const std::string& home, const std::string& path,
                                       bool showHidden);
// The well-known places under home that exist.
base::json::Value browsePlaces(const std::string& home);
using runner::paths::kPutTempPrefix;

// Removes, in every workspace below root, the PUT temporary files last changed before `before`:
// left by a write that was killed. Gives up early when asked to stop.
void removeStalePutFiles(const std::string& root, std::chrono::system_clock::time_point before,
                         const std::stop_token& stop);

using runner::paths::writeFileBeneath;

// True when the folder open at rootFd holds nothing but ".git".
base::Result<bool> workspaceIsEmpty(int rootFd);

// Writes each file (path relative to rootFd, content) beneath rootFd, making its parent folders
// (0755); `written` counts those done before a failure. The paths have passed checkedPath.
base::Status writeFilesBeneath(int rootFd, const std::map<std::string, std::string>& files,
                               int64_t& written);

}  // namespace runner::workspace
