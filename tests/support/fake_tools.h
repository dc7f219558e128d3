#pragma once

// The stand-in programs of tests/support/bin and the files they record.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace testsupport {

// A program of tests/support/bin.
inline std::string fakeTool(const std::string& name) {
  const char* src = std::getenv("VEMORA_SOURCE_DIR");
  if (!src || !*src) throw std::runtime_error("VEMORA_SOURCE_DIR is not set");
  return std::string(src) + "/tests/support/bin/" + name;
}

// The whole file, or "" when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
