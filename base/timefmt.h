#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// Unix time in milliseconds, now.
int64_t nowMillis();

// Which clock face a time is written in: the process's local zone (TZ) or UTC.
enum class Zone { kLocal, kUTC };

// A moment as Unix seconds and nanoseconds. SysTime counts nanoseconds in 64 bits and so ends in
// the year 2262; this reaches as far as the seconds do.
struct UnixTime {
  int64_t sec = 0;
  int32_t nsec = 0;  // [0, 1e9)

  UnixTime() = default;
  explicit UnixTime(int64_t s, int32_t ns = 0) : sec(s), nsec(ns) {}
  UnixTime(SysTime t);  // NOLINT(google-explicit-constructor): every SysTime is one
  bool operator==(const UnixTime&) const = default;
};

// A date of the proleptic Gregorian calendar, year 0 being the year before 1, and a time of day.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to 31
  int weekday = 4;  // 0 Sunday to 6 Saturday
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t offset = 0;  // seconds east of UTC of the clock face
};

// The date of a count of days since 1970-01-01, for every count: weekday and date, no time.
CivilTime civilFromDays(int64_t days);
// The clock face of a Unix second, for every second: the date is worked out here, as gmtime and
// localtime give up past the year 2^31. The local zone's offset is its offset at that moment.
CivilTime civilTime(int64_t unixSecs, Zone zone);

// A year as the layout "2006" writes it: at least four digits, with "-" before years below 0
// (0999, -0001, 12345).
std::string yearText(int64_t year);
// "2006-01-02".
std::string dateText(const CivilTime& c);

// Unix seconds as an HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHTTPDate(int64_t unixSecs);

// RFC 3339 texts. The zone is "Z" when the offset is zero, else "+hh:mm" or "-hh:mm".
// "2006-01-02T15:04:05-07:00"
std::string formatRFC3339(SysTime t, Zone zone = Zone::kLocal);
// "2006-01-02T15:04:05.000-07:00": always three digits, truncated.
std::string formatRFC3339Milli(SysTime t, Zone zone = Zone::kLocal);
// "2006-01-02T15:04:05.999999999-07:00": the fraction without trailing zeros, left out when
// zero.
std::string formatRFC3339Nano(SysTime t, Zone zone = Zone::kLocal);
std::string formatRFC3339Nano(UnixTime t, Zone zone = Zone::kLocal);

// Reads "YYYY-MM-DDThh:mm:ss", an optional fraction of any length (digits past the ninth are
// dropped) and a zone "Z" or "±hh:mm".
Result<SysTime> parseRFC3339(std::string_view s);

}  // namespace base
