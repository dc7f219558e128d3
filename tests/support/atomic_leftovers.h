#pragma once
// What an atomic write may leave beside its target: files named "<name>.tmp" followed by
// anything.
#include <string>
#include <vector>

#include "base/fs.h"

namespace testsupport {

// The names in the folder of `path` that start with its name and ".tmp", in byte order.
inline std::vector<std::string> tempsBeside(const std::string& path) {
  std::vector<std::string> out;
  std::string prefix = base::fs::baseName(path) + ".tmp";
  auto entries = base::fs::readDir(base::fs::dirName(path));
  if (!entries) return {"(unreadable folder: " + entries.error().message() + ")"};
  for (const auto& e : *entries) {
    if (e.name.starts_with(prefix)) out.push_back(e.name);
  }
  return out;
}

}  // namespace testsupport
