#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/scoped_tz.h"

namespace base {
namespace {

using namespace std::chrono;

using testsupport::ScopedTZ;

// 2024-03-05T06:07:08.090000500Z
SysTime sample() {
  return SysTime{sys_days{2024y / March / 5}.time_since_epoch() + 6h + 7min + 8s + 90ms + 500ns};
}

TEST(TimeFormat, UTC) {
  EXPECT_EQ(formatRFC3339(sample(), Zone::kUTC), "2024-03-05T06:07:08Z");
  EXPECT_EQ(formatRFC3339Milli(sample(), Zone::kUTC), "2024-03-05T06:07:08.090Z");
  EXPECT_EQ(formatRFC3339Nano(sample(), Zone::kUTC), "2024-03-05T06:07:08.0900005Z");
  SysTime whole{sys_days{2024y / March / 5}.time_since_epoch()};
  EXPECT_EQ(formatRFC3339Milli(whole, Zone::kUTC), "2024-03-05T00:00:00.000Z");
  EXPECT_EQ(formatRFC3339Nano(whole, Zone::kUTC), "2024-03-05T00:00:00Z");
}

TEST(TimeFormat, Local) {
  struct Case {
    const char* tz;
    std::string plain, milli, nano;
  } cases[] = {
      {"UTC0", "2024-03-05T06:07:08Z", "2024-03-05T06:07:08.090Z", "2024-03-05T06:07:08.0900005Z"},
      {"XST-5:30", "2024-03-05T11:37:08+05:30", "2024-03-05T11:37:08.090+05:30",
       "2024-03-05T11:37:08.0900005+05:30"},
      {"YST8", "2024-03-04T22:07:08-08:00", "2024-03-04T22:07:08.090-08:00",
       "2024-03-04T22:07:08.0900005-08:00"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(formatRFC3339(sample()), c.plain) << c.tz;
    EXPECT_EQ(formatRFC3339Milli(sample()), c.milli) << c.tz;
    EXPECT_EQ(formatRFC3339Nano(sample()), c.nano) << c.tz;
  }
}

TEST(TimeFormat, MillisTruncateAndBefore1970) {
  SysTime t{-1ns};  // one nanosecond before the epoch
  EXPECT_EQ(formatRFC3339Milli(t, Zone::kUTC), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(formatRFC3339Nano(t, Zone::kUTC), "1969-12-31T23:59:59.999999999Z");
  SysTime u{999999ns};
  EXPECT_EQ(formatRFC3339Milli(u, Zone::kUTC), "1970-01-01T00:00:00.000Z");
}

TEST(ParseRFC3339, Accepted) {
  struct Case {
    std::string in;
    SysTime want;
  } cases[] = {
      {"2024-03-05T06:07:08Z",
       SysTime{sys_days{2024y / March / 5}.time_since_epoch() + 6h + 7min + 8s}},
      {"2024-03-05T06:07:08.0900005Z", sample()},
      {"2024-03-05T11:37:08.0900005+05:30", sample()},
      {"2024-03-04T22:07:08.090000500-08:00", sample()},
      {"2024-03-05T06:07:08.0900005009999Z", sample()},
      {"2024-02-29T00:00:00Z", SysTime{sys_days{2024y / February / 29}.time_since_epoch()}},
      {"1970-01-01T00:00:00Z", SysTime{}},
  };
  for (const auto& c : cases) {
    auto got = parseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.in;
  }
}

TEST(ParseRFC3339, Refused) {
  for (std::string in :
       {"", "2024-03-05", "2024-03-05 06:07:08Z", "2024-03-05T06:07:08", "2024-03-05t06:07:08Z",
        "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-05T24:00:00Z",
        "2024-03-05T06:60:00Z", "2024-03-05T06:07:60Z", "2024-03-05T06:07:08.Z",
        "2024-03-05T06:07:08+0530", "2024-03-05T06:07:08+24:00", "2024-03-05T06:07:08Zjunk",
        "2024-03-05T06:07:08z", "20x4-03-05T06:07:08Z", "9999-12-31T23:59:59Z"}) {
    auto got = parseRFC3339(in);
    EXPECT_FALSE(got.has_value()) << in;
  }
  EXPECT_EQ(parseRFC3339("x").error().message(), R"(parsing time "x": not an RFC 3339 time)");
}

TEST(ParseRFC3339, RoundTrip) {
  ScopedTZ tz("XST-5:30");
  for (SysTime t : {sample(), SysTime{}, SysTime{-1ns}}) {
    auto back = parseRFC3339(formatRFC3339Nano(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->time_since_epoch().count(), t.time_since_epoch().count());
  }
}

}  // namespace
}  // namespace base
