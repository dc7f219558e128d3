#include "core/run/text.h"

#include <gtest/gtest.h>

namespace core::run {
namespace {

TEST(TextFormTest, Table) {
  using base::json::Value;
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(2), "2"},
      {Value(2.5), "2.5"},
      {Value(1e6), "1e+06"},
      {Value(999999.0), "999999"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1.5e-7), "1.5e-07"},
      {Value(1e100), "1e+100"},
      {Value(-0.1), "-0.1"},
      {Value("Ada"), "Ada"},
      {Value::parse(R"([1,"a",null,[true]])"), "[1 a <nil> [true]]"},
      {Value::parse(R"({"b":1,"a":{"c":"x"}})"), "map[a:map[c:x] b:1]"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(textForm(v), want) << base::json::encode(v);
}

}  // namespace
}  // namespace core::run
