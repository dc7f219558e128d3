#pragma once

// The tokens, model and cost of one run, read from the lines its tool printed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner::broker {

struct Observation {
  std::string provider;
  std::string model;
  std::optional<int64_t> inputTokens;
  std::optional<int64_t> outputTokens;
  std::optional<int64_t> cachedInputTokens;
  std::optional<double> costUsd;
  std::string source = "unknown";
  double confidence = 0;
};

// `surface` is the run's driver name; `lines` every output line kept for the run.
Observation Observe(std::string_view surface, const std::vector<std::string>& lines);

}  // namespace runner::broker
