#pragma once

// The project snapshot: the folder tree, the small files' text and the git state at once.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace runner::workspace {

inline constexpr int64_t kMaxTextFile = 65536;
inline constexpr int64_t kTextBudget = 8 << 20;
inline constexpr size_t kBinaryProbe = 8192;

struct Collected {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::map<std::string, int64_t> sizes;
};

Collected collectFiles(const std::string& folder);
std::map<std::string, std::string> readBodies(const std::string& folder,
                                              const std::vector<std::string>& files,
                                              const std::map<std::string, int64_t>& sizes);
bool isBinary(std::string_view bytes);
// The tree as JSON nodes ("folder" and "file").
base::json::Value buildTree(const std::vector<std::string>& files,
                            const std::vector<std::string>& dirs, int depth);
// One level of rel (empty: the workspace folder) as tree nodes; `folder` is where rel lies.
base::Result<base::json::Value> buildSubtree(const std::string& folder, const std::string& rel,
                                             int depth);
base::Result<base::json::Value> buildProject(const base::Context& ctx, const std::string& name,
                                             const std::string& folder, int depth);
// One build per folder and depth at a time; callers that come meanwhile share its answer.
base::Result<base::json::Value> projectSnapshot(const base::Context& ctx, const std::string& id,
                                                const std::string& folder, int depth);
std::string leafName(std::string_view path);
std::vector<std::string> splitPath(std::string_view path);

}  // namespace runner::workspace
