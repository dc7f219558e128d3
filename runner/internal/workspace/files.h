#pragma once

// Helpers of the file, folder-browser and materialize routes.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace runner::workspace {

// The content type of a file by its extension, without regard to case.
std::string fileContentType(std::string_view name);
// The sub-folders of an absolute folder (empty: the home folder) for the folder picker.
base::Result<base::json::Value> Browse(const std::string& path, bool showHidden);
// The well-known places under home that exist.
base::json::Value browsePlaces(const std::string& home);
// The name start of the temporary file a PUT writes before it renames it into place.
inline constexpr std::string_view kPutTempPrefix = ".vemora-put-";

// Removes, in every workspace below root, the PUT temporary files last changed before `before`:
// left by a write that was killed. Gives up early when asked to stop.
void removeStalePutFiles(const std::string& root, std::chrono::system_clock::time_point before,
                         const std::stop_token& stop);

// True when the folder holds nothing but ".git".
base::Result<bool> workspaceIsEmpty(const std::string& folder);

}  // namespace runner::workspace
