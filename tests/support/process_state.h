#pragma once

// What a test can see of a process it did not start itself, or no longer owns.

#include <sys/types.h>

#include <string>

#include "base/fs.h"

namespace testsupport {

// True once nothing of `pid` runs any more: no such process, or a zombie nobody has reaped yet
// (as under a minimal init, where reparented children linger).
inline bool processEnded(pid_t pid) {
  auto stat = base::fs::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace testsupport
