#pragma once

// Helpers of the file, folder-browser and materialize routes.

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
// True when the folder holds nothing but ".git".
base::Result<bool> workspaceIsEmpty(const std::string& folder);

}  // namespace runner::workspace
