#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace runner::lanes {

// One successful call of a command or model lane.
struct Usage {
  std::string Lane;
  std::string Block;
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t Calls = 0;
};

using OnUsage = std::function<void(const Usage&)>;

}  // namespace runner::lanes
