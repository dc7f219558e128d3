#pragma once

// The small git runner of the workspace server: git as a child with the cleaned environment and
// no prompts, and the status and history readers the project snapshot needs.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace runner::workspace {

inline constexpr std::chrono::seconds kGitShort{30};
inline constexpr std::chrono::seconds kGitClone{300};

struct GitOutput {
  std::string out;
  std::string err;
};

// Runs git in dir with the runner's environment without its credentials, plus
// GIT_TERMINAL_PROMPT=0, LC_ALL=C, GIT_EDITOR=true, GIT_SEQUENCE_EDITOR=true and `extraEnv`.
// A failure reads "git <first arg>: <trimmed stderr, else stdout>: <cause>".
base::Result<GitOutput> gitExecEnv(const base::Context& ctx, const std::string& dir,
                                   std::chrono::seconds limit,
                                   const std::vector<std::string>& extraEnv,
                                   const std::vector<std::string>& args);

// gitExecEnv without extra entries; the standard output trimmed of white space.
base::Result<std::string> gitOut(const base::Context& ctx, const std::string& dir,
                                 std::chrono::seconds limit, const std::vector<std::string>& args);

struct GitChange {
  std::string path;
  std::string status;
  bool staged = false;
  int64_t add = 0;
  int64_t del = 0;
};

struct GitCommit {
  std::string hash;
  std::string msg;
  std::string who;
  std::string when;
  std::vector<std::string> parents;
  std::vector<std::string> refs;
  int64_t at = 0;
};

struct GitStatus {
  std::string branch;
  std::string upstream;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::vector<GitChange> changes;
};

// The folder's git status; fails when the branch or the change list cannot be read.
base::Result<GitStatus> statusOf(const base::Context& ctx, const std::string& dir);
// The newest `count` commits (30 when below 1), newest first.
base::Result<std::vector<GitCommit>> logQuery(const base::Context& ctx, const std::string& dir,
                                              int count);

}  // namespace runner::workspace
