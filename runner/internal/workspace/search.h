#pragma once

// Text search over a work tree and the list of its file paths, both answered by git and both cut
// at a limit that the answer reports.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace runner::workspace {

inline constexpr int kSearchMaxDefault = 500;
inline constexpr int kSearchMaxLimit = 5000;
inline constexpr int kFilesMaxDefault = 200;
inline constexpr int kFilesMaxLimit = 2000;
// A hit's text is cut to this many bytes so that one minified line cannot swell the answer.
inline constexpr size_t kHitTextMax = 400;

struct SearchHit {
  std::string path;  // relative, "/"-separated, as git prints it
  int64_t line = 0;
  std::string text;
  base::json::Value toJSON() const;
};

struct SearchHits {
  std::vector<SearchHit> hits;
  bool truncated = false;
};

struct TreeFiles {
  std::vector<std::string> files;
  bool truncated = false;
};

// Lines matching query (a fixed string, or an extended regular expression with regex) in the
// tracked and untracked text files under dir; at most max hits (500 when max is outside 1..5000).
base::Result<SearchHits> grepTree(const base::Context& ctx, const std::string& dir,
                                  const std::string& query, bool regex, bool caseSensitive,
                                  int64_t max);
// The tracked and untracked, not ignored, files under dir whose lower-cased path contains the
// lower-cased filter; at most max (200 when outside 1..2000).
base::Result<TreeFiles> listTreeFiles(const base::Context& ctx, const std::string& dir,
                                      std::string_view filter, int64_t max);

}  // namespace runner::workspace
