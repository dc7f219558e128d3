#pragma once

// The line counts against HEAD of a status's tracked changes, remembered per repository, so that
// a status asks git to count again only what changed since it last counted.
//
// Each change is known by its `status --porcelain=v2` line (modes and object names of HEAD and
// the index) and the stat of its work-tree file (device, inode, mode, size, modification and
// change times in nanoseconds). A file whose times are not safely older than the moment it was
// looked at could still change without changing its stat (a second write within one tick of
// the file system's clock), so it is counted again next time rather than trusted.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/gitops/git.h"

namespace runner::gitops {

// One tracked entry of `status --porcelain=v2`: its line as git wrote it and the path a change
// list names it by.
struct TrackedChange {
  std::string line;
  std::string path;
};

struct RememberedCounts;

// What is remembered of a repository, taken before its status runs.
struct CountsRecall {
  std::string dir;
  // When it was taken, in nanoseconds of the real-time clock: files changed since are not trusted.
  int64_t began = 0;
  // The configuration and attribute files the counts depend on, as they are now.
  std::string context;
  bool contextSettled = false;
  // Null when nothing is remembered under this configuration.
  std::shared_ptr<const RememberedCounts> known;
  // The full numstat should run beside the status: nothing is remembered, or what is holds
  // changes whose counts depend on each other (renames), which any change counts again whole.
  bool countWhole = true;
};
// `gitDir` is the repository folder of the work tree at `dir`.
CountsRecall recallCounts(const std::string& dir, const std::string& gitDir);

// The counts of `changes` keyed as parseNumstat keys them. With `fullText` (the output of a full
// `diff --numstat HEAD` run while the status ran) they are read from it; otherwise from the
// memory, git counting only the changes whose key moved. A failed count gives no counts.
NumstatTable countTracked(const base::Context& ctx, const CountsRecall& recall,
                          const std::vector<TrackedChange>& changes,
                          const base::Result<std::string>* fullText);

}  // namespace runner::gitops
