#pragma once

#include <optional>
#include <string>

namespace runner::localserver {

// Why `root` cannot be the workspaces root, found without making it: the root, or the nearest
// folder above it that exists, must be a folder this process may write in. The text follows the
// root's name ("is not a folder", "cannot be made: \"/a\" is not writable (...)"); none when the
// root can serve.
std::optional<std::string> unusableRoot(const std::string& root);

}  // namespace runner::localserver
