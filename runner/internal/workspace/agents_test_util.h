#pragma once

// The fake agent tools of tests/support/bin and what they record.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace runner::workspace::agentstest {

inline std::string fakeBin(const std::string& name) {
  const char* src = std::getenv("VEMORA_SOURCE_DIR");
  if (!src || !*src) throw std::runtime_error("VEMORA_SOURCE_DIR is not set");
  return std::string(src) + "/tests/support/bin/" + name;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// How many recorded starts of the fakes begin with `prefix` ("claude --version").
inline int starts(const std::string& dir, const std::string& prefix) {
  std::istringstream in(readText(dir + "/starts"));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) n++;
  }
  return n;
}

}  // namespace runner::workspace::agentstest
