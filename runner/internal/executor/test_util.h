#pragma once

// Helpers of the package's tests: temporary folders, the fake tools, process checks.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace runner::executor::testing {

using TempDir = testsupport::TempDir;

using testsupport::fakeTool;
using testsupport::readText;

inline void writeScript(const std::string& path, const std::string& body) {
  {
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0755);
}

inline pid_t readPid(const std::string& path) {
  std::string text = readText(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Waits (bounded) until a file exists and is not empty.
inline bool waitForFile(const std::string& path) {
  return ::testsupport::eventually([&] { return !readText(path).empty(); });
}

}  // namespace runner::executor::testing
