#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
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

// Zones that are not a whole minute from UTC, as old local mean times were: the seconds are not
// written and the sign follows the whole minutes, so less than a minute either way is "+00:00".
TEST(TimeFormat, OffsetSignFollowsWholeMinutes) {
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {
      {"LMT0:00:30", "2024-03-05T06:06:38+00:00"},  {"LMT0:00:52", "2024-03-05T06:06:16+00:00"},
      {"LMT-0:00:30", "2024-03-05T06:07:38+00:00"}, {"LMT0:01:15", "2024-03-05T06:05:53-00:01"},
      {"LMT-0:01:15", "2024-03-05T06:08:23+00:01"}, {"LMT0:59:59", "2024-03-05T05:07:09-00:59"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(formatRFC3339(sample()), c.want) << c.tz;
  }
}

TEST(TimeFormat, MillisTruncateAndBefore1970) {
  SysTime t{-1ns};  // one nanosecond before the epoch
  EXPECT_EQ(formatRFC3339Milli(t, Zone::kUTC), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(formatRFC3339Nano(t, Zone::kUTC), "1969-12-31T23:59:59.999999999Z");
  SysTime u{999999ns};
  EXPECT_EQ(formatRFC3339Milli(u, Zone::kUTC), "1970-01-01T00:00:00.000Z");
}

// The texts Go's time package writes for these moments: the year in at least four digits, and
// years past 2^31 and before 1 counted on.
TEST(TimeFormat, CivilTimesPastTheNanosecondClock) {
  struct Case {
    int64_t secs;
    std::string rfc3339, http;
  } cases[] = {
      {253402300799, "9999-12-31T23:59:59Z", "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-50000000000, "0385-07-25T07:06:40Z", "Thu, 25 Jul 0385 07:06:40 GMT"},
      {-30610224001, "0999-12-31T23:59:59Z", "Tue, 31 Dec 0999 23:59:59 GMT"},
      {-62193657600, "-0001-03-01T00:00:00Z", "Mon, 01 Mar -0001 00:00:00 GMT"},
      {94670793848810096, "3000000000-07-04T12:34:56Z", "Tue, 04 Jul 3000000000 12:34:56 GMT"},
      {0, "1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339Nano(UnixTime(c.secs), Zone::kUTC), c.rfc3339) << c.secs;
    EXPECT_EQ(formatHTTPDate(c.secs), c.http) << c.secs;
  }
  EXPECT_EQ(formatRFC3339Nano(UnixTime(253402300799, 5000), Zone::kUTC),
            "9999-12-31T23:59:59.000005Z");
  EXPECT_EQ(yearText(-12345), "-12345");
  EXPECT_EQ(yearText(7), "0007");

  // A local clock face far out still takes the zone's offset, and the day it carries into.
  ScopedTZ tz("UTC-3");
  EXPECT_EQ(formatRFC3339(SysTime{} + 0s), "1970-01-01T03:00:00+03:00");
  EXPECT_EQ(formatRFC3339Nano(UnixTime(94670793848844000)), "3000000000-07-05T01:00:00+03:00");
  EXPECT_EQ(dateText(civilTime(-50003400600, Zone::kLocal)), "0385-06-16");
  ScopedTZ dst("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(formatRFC3339(SysTime{} + 0s), "1969-12-31T19:00:00-05:00");
  EXPECT_EQ(formatRFC3339Nano(UnixTime(94670793848810096)), "3000000000-07-04T08:34:56-04:00");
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

// The range's first and last second: 1677-09-21T00:12:43.145224192Z reads although the start
// of its second lies before the range.
TEST(ParseRFC3339, EdgesOfRange) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<int64_t>::min()},
      {"1677-09-21T00:12:43.999999999Z", int64_t{-9223372036'000'000'001}},
      {"1677-09-21T00:12:44Z", int64_t{-9223372036'000'000'000}},
      {"1677-09-20T16:12:43.145224192-08:00", std::numeric_limits<int64_t>::min()},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max()},
      {"2262-04-12T05:17:16.854775807+05:30", std::numeric_limits<int64_t>::max()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseRFC3339(c.in);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), "parsing time \"" + c.in + "\": out of range");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->time_since_epoch().count(), *c.want) << c.in;
  }
}

TEST(ParseRFC3339, RoundTrip) {
  constexpr SysTime kFirst{SysTime::duration::min()};
  constexpr SysTime kLast{SysTime::duration::max()};
  struct Case {
    SysTime t;
    std::string utc;
  } cases[] = {
      {sample(), "2024-03-05T06:07:08.0900005Z"},
      {SysTime{}, "1970-01-01T00:00:00Z"},
      {SysTime{-1ns}, "1969-12-31T23:59:59.999999999Z"},
      {kFirst, "1677-09-21T00:12:43.145224192Z"},
      {kFirst + 854775807ns, "1677-09-21T00:12:43.999999999Z"},
      {kFirst + 854775808ns, "1677-09-21T00:12:44Z"},
      {kLast, "2262-04-11T23:47:16.854775807Z"},
      {kLast - 854775807ns, "2262-04-11T23:47:16Z"},
  };
  for (const char* zone : {"UTC0", "XST-5:30", "YST8"}) {
    ScopedTZ tz(zone);
    for (const auto& c : cases) {
      EXPECT_EQ(formatRFC3339Nano(c.t, Zone::kUTC), c.utc);
      for (const std::string& text : {formatRFC3339Nano(c.t, Zone::kUTC), formatRFC3339Nano(c.t)}) {
        auto back = parseRFC3339(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
        EXPECT_EQ(back->time_since_epoch().count(), c.t.time_since_epoch().count()) << text;
      }
    }
  }
}

}  // namespace
}  // namespace base
