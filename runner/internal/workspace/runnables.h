#pragma once

// What a workspace offers to run: package scripts, make targets, go and pytest commands of the
// workspace folder and the folders two levels below it.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace runner::workspace {

inline constexpr size_t kMaxRunnables = 200;

struct Runnable {
  std::string name;
  std::string cmd;
  std::string cwd;   // relative to the workspace folder, "/" separators; empty for itself
  std::string from;  // "npm", "yarn", "pnpm", "make", "go" or "py"

  base::json::Value toJSON() const;
};

// At most kMaxRunnables rows: the workspace folder's first, then by relative folder path.
std::vector<Runnable> discoverRunnables(const std::string& root);
// The rows of one folder from the marker files found in it.
std::vector<Runnable> dirRunnables(const std::string& root, const std::string& rel,
                                   const std::set<std::string>& markers);
// The names of the text-valued members of "scripts", in file order; what was read before a
// malformed part when the text breaks off.
std::vector<std::string> packageScripts(std::string_view data);
// "pnpm", "yarn" or "npm" from the lock files of the folder, then of the workspace folder.
std::string packageManagerFor(const std::string& dir, const std::string& root);
// Target names, each once, in order of first appearance.
std::vector<std::string> makeTargets(std::string_view data);
bool usesUv(const std::string& dir, const std::string& root);
// The path exists and is not a folder (links followed).
bool fileExists(const std::string& path);

}  // namespace runner::workspace
