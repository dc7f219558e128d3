#pragma once

// The workspaces folder's own entries, read again only once inotify has told of a change in it,
// so a page polling an unchanged folder costs the listing no read of it. Where the folder cannot
// be watched (it is missing, or is a link), it is read every time.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"

namespace runner::workspace {

class RootEntries {
 public:
  RootEntries() = default;
  RootEntries(const RootEntries&) = delete;
  RootEntries& operator=(const RootEntries&) = delete;

  // The entries of `root` in name order, as base::fs::readDir gives them.
  base::Result<std::vector<base::fs::DirEntry>> read(const std::string& root);

 private:
  // Under mu_: takes in what inotify told; false when something changed since the last call.
  bool unchanged();

  std::mutex mu_;
  base::UniqueFd fd_;
  int wd_ = -1;
  std::string root_;
  std::optional<std::vector<base::fs::DirEntry>> kept_;
};

}  // namespace runner::workspace
