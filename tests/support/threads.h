#pragma once

// The threads this process runs now, for tests that check what waiting work costs.

#include <cstddef>
#include <filesystem>

namespace testsupport {

inline size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace testsupport
