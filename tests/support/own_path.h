#pragma once

// A PATH chosen by the test: its own folders first, then one folder holding links to just the
// named programs of this machine, as PATH finds them. What the code under test finds then does
// not depend on what else the machine has installed (a second tool it would fall back to, say).

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/skip.h"

namespace testsupport {

// Fills `linkDir` with links to the programs `tools`, each found on this process's PATH (the
// test should first say it needs one that may be missing), and answers the new PATH: `first`, in
// order, then `linkDir`.
inline std::string ownPath(const std::string& linkDir,
                           std::initializer_list<std::string_view> tools,
                           const std::vector<std::string>& first = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(linkDir);
  for (std::string_view tool : tools) {
    std::optional<std::string> from = findTool(tool);
    if (!from) throw std::runtime_error("ownPath: no program " + std::string(tool) + " on PATH");
    fs::path to = fs::path(linkDir) / tool;
    std::error_code ec;
    fs::remove(to, ec);
    fs::create_symlink(*from, to);
  }
  std::string path;
  for (const auto& dir : first) path += dir + ":";
  return path + linkDir;
}

}  // namespace testsupport
