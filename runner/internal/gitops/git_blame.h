#pragma once

// Line-by-line authorship of a file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace runner::gitops {

// The most records one answer holds.
inline constexpr size_t kMaxBlameLines = 50000;

struct BlameLine {
  int64_t line = 0;
  std::string hash;  // full hash; empty for a line not yet committed
  std::string author;
  std::string email;
  int64_t at = 0;
  std::string summary;
  bool uncommitted = false;
};
base::json::Value toJSON(const BlameLine& b);

// Blame of path (as the client wrote it) at ref, or of the work tree when ref is empty. A path
// or ref the checkers refuse is an input error; everything else comes from git.
base::Result<std::vector<BlameLine>> blameFile(const base::Context& ctx, const std::string& dir,
                                               const std::string& path, const std::string& ref);
// The records of git blame --line-porcelain, at most kMaxBlameLines.
std::vector<BlameLine> parseBlamePorcelain(std::string_view text);

}  // namespace runner::gitops
