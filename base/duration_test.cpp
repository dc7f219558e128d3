#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Accepted) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"300ms", 300ms},
      {"2s", 2s},
      {"-2s", -2s},
      {"+2s", 2s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"5\u00b5s", 5us},
      {"5\u03bcs", 5us},
      {"5us", 5us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.004s", 1004ms},
      {"0.000000001s", 1ns},
      {"0.0000000011s", 1ns},
      {"2s2s", 4s},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"2562047h47m16.854775807s", Duration::max()},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, Refused) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"-5", R"(time: missing unit in duration "-5")"},
      {"1m5", R"(time: missing unit in duration "1m5")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"100000000000000000000000s", R"(time: invalid duration "100000000000000000000000s")"},
      // Outside printable ASCII the error writes bytes, not characters.
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\ts", R"(time: unknown unit "\x09s" in duration "1\x09s")"},
      {std::string("\xff") + "5s", R"(time: invalid duration "\xff5s")"},
      {"5\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "5\xc3\xa9")"},
      {"x\ufffd", R"(time: invalid duration "x\xef\xbf\xbd")"},
      {"1\x7f\"\\", "time: unknown unit \"\x7f\\\"\\\\\" in duration \"1\x7f\\\"\\\\\""},
      {"\n", R"(time: invalid duration "\x0a")"},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(FormatDuration, Table) {
  struct Case {
    Duration in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {3h + 4min + 5s + 6ms, "3h4m5.006s"},
      {-2s, "-2s"},
      {-1ns, "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST(FormatDuration, ReadsBack) {
  for (Duration d : {Duration(1), Duration(999), Duration(123456789), Duration(987654321012),
                     Duration(-45678), Duration::max(), Duration::min()}) {
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << formatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace base
