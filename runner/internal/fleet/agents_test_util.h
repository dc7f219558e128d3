#pragma once

// The fake agent tools of tests/support/bin and what they record.

#include <sstream>
#include <string>

#include "tests/support/fake_tools.h"

namespace runner::agentstest {

using testsupport::fakeTool;
using testsupport::readText;

// How many recorded starts of the fakes begin with `prefix` ("claude --version").
inline int starts(const std::string& dir, const std::string& prefix) {
  std::istringstream in(readText(dir + "/starts"));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) n++;
  }
  return n;
}

}  // namespace runner::agentstest
