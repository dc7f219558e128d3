#pragma once

// What a workspace's repository shows: its status with line counts, and its history.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/workspace/gitcmd.h"

namespace runner::workspace {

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
