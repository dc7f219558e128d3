#include "runner/internal/control/control.h"

#include <gtest/gtest.h>

namespace runner::control {
namespace {

TEST(BaseURL, TrimsAndFallsBackToTheDefault) {
  struct Case {
    std::string configured, want;
  };
  std::vector<Case> cases = {
      {"", std::string(kDefaultControlURL)},
      {" \t", std::string(kDefaultControlURL)},
      {" ///", std::string(kDefaultControlURL)},
      {"  https://control.example/base// ", "https://control.example/base"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseURL(c.configured), c.want) << c.configured;
}

}  // namespace
}  // namespace runner::control
