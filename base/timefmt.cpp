#include "base/timefmt.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "base/strings.h"

namespace base {
namespace {

enum class Fraction { kNone, kMilli, kNano };

constexpr int64_t kDay = 86400;
// 400 Gregorian years: the calendar, and the weekdays with it, repeat after so many days.
constexpr int64_t kCycleDays = 146097;

constexpr int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}
constexpr int64_t floorMod(int64_t a, int64_t b) {
  int64_t m = a % b;
  return m != 0 && (m < 0) != (b < 0) ? m + b : m;
}

// Days from 1970-01-01 to the first of January of a year.
constexpr int64_t daysBeforeYear(int64_t y) {
  int64_t p = y - 1;
  auto leaps = [](int64_t q) { return floorDiv(q, 4) - floorDiv(q, 100) + floorDiv(q, 400); };
  return (y - 1970) * 365 + leaps(p) - leaps(1969);
}

// The local zone's offset at a moment. localtime_r's year is an int, so a moment out of its reach
// is asked about as the same moment of a nearer 400-year cycle, where the zone's rules are the
// same.
int64_t localOffset(int64_t secs) {
  constexpr int64_t kReach = int64_t{1} << 40;  // some 34,000 years either way
  constexpr int64_t kCycle = kCycleDays * kDay;
  constexpr int64_t kFuture = daysBeforeYear(2400) * kDay;
  constexpr int64_t kPast = daysBeforeYear(-20000) * kDay;
  if (secs > kReach) secs = kFuture + floorMod(secs - kFuture, kCycle);
  if (secs < -kReach) secs = kPast + floorMod(secs - kPast, kCycle);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::string format(UnixTime t, Zone zone, Fraction frac) {
  CivilTime c = civilTime(t.sec, zone);
  std::string out = fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", yearText(c.year), c.month,
                                c.day, c.hour, c.minute, c.second);
  int64_t sub = t.nsec;
  if (frac == Fraction::kMilli) {
    out += fmt::format(".{:03d}", sub / 1000'000);
  } else if (frac == Fraction::kNano && sub != 0) {
    std::string digits = fmt::format("{:09d}", sub);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (c.offset == 0) {
    out += 'Z';
  } else {
    // Seconds of an offset are not written, and the sign is that of the whole minutes: half a
    // minute west of UTC is "+00:00".
    int64_t mins = c.offset / 60;
    char sign = mins < 0 ? '-' : '+';
    if (mins < 0) mins = -mins;
    out += fmt::format("{}{:02d}:{:02d}", sign, mins / 60, mins % 60);
  }
  return out;
}

bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

UnixTime::UnixTime(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floor division so that times before 1970 keep a fraction in [0, 1 s).
  sec = floorDiv(ns, 1000'000'000);
  nsec = static_cast<int32_t>(floorMod(ns, 1000'000'000));
}

CivilTime civilFromDays(int64_t days) {
  // The year counted from March, so that the leap day ends it.
  int64_t z = days + 719468;  // days since 0000-03-01
  int64_t era = floorDiv(z, kCycleDays);
  int64_t doe = z - era * kCycleDays;                                   // [0, 146096]
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March first
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.weekday = static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  c.hour = c.minute = c.second = 0;
  return c;
}

CivilTime civilTime(int64_t unixSecs, Zone zone) {
  int64_t offset = zone == Zone::kUTC ? 0 : localOffset(unixSecs);
  // Days and the second of the day apart, so that adding the offset cannot overflow.
  int64_t days = floorDiv(unixSecs, kDay);
  int64_t sod = floorMod(unixSecs, kDay) + offset;
  days += floorDiv(sod, kDay);
  sod = floorMod(sod, kDay);
  CivilTime c = civilFromDays(days);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.offset = offset;
  return c;
}

std::string yearText(int64_t year) {
  if (year >= 0) return fmt::format("{:04d}", year);
  // The magnitude unsigned: the smallest int64 has no positive counterpart.
  return fmt::format("-{:04d}", uint64_t{0} - static_cast<uint64_t>(year));
}

std::string dateText(const CivilTime& c) {
  return fmt::format("{}-{:02d}-{:02d}", yearText(c.year), c.month, c.day);
}

std::string formatHTTPDate(int64_t unixSecs) {
  // Fixed English names: the process locale must not change the wire format.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  CivilTime c = civilTime(unixSecs, Zone::kUTC);
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], yearText(c.year), c.hour, c.minute, c.second);
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatRFC3339(SysTime t, Zone zone) { return format(t, zone, Fraction::kNone); }
std::string formatRFC3339Milli(SysTime t, Zone zone) { return format(t, zone, Fraction::kMilli); }
std::string formatRFC3339Nano(SysTime t, Zone zone) { return format(t, zone, Fraction::kNano); }
std::string formatRFC3339Nano(UnixTime t, Zone zone) { return format(t, zone, Fraction::kNano); }

Result<SysTime> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return fail(errorf("parsing time {}: not an RFC 3339 time", quote(s))); };
  constexpr size_t kBase = 19;  // "2006-01-02T15:04:05"
  if (s.size() < kBase) return bad();
  int yy, mo, dd, hh, mi, ss;
  if (!digitsAt(s, 0, 4, yy) || !digitsAt(s, 5, 2, mo) || !digitsAt(s, 8, 2, dd) ||
      !digitsAt(s, 11, 2, hh) || !digitsAt(s, 14, 2, mi) || !digitsAt(s, 17, 2, ss)) {
    return bad();
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  year_month_day date{year{yy}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(dd)}};
  if (!date.ok() || hh > 23 || mi > 59 || ss > 59) return bad();

  std::string_view rest = s.substr(kBase);
  int64_t nanos = 0;
  if (rest.size() >= 2 && rest[0] == '.' && isDigit(rest[1])) {
    size_t n = 1;
    int64_t scale = 100'000'000;
    for (; n < rest.size() && isDigit(rest[n]); ++n) {
      nanos += (rest[n] - '0') * scale;
      scale /= 10;
    }
    rest.remove_prefix(n);
  }

  int64_t offset = 0;
  if (rest != "Z") {
    int oh, om;
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
        !digitsAt(rest, 1, 2, oh) || !digitsAt(rest, 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 60 + om) * 60;
    if (rest[0] == '-') offset = -offset;
  }

  int64_t secs = int64_t{sys_days{date}.time_since_epoch().count()} * 86400 + hh * 3600 + mi * 60 +
                 ss - offset;
  // The clock counts nanoseconds in 64 bits: roughly the years 1677 to 2262. Before 1970 the
  // fraction is taken off the next whole second, so the earliest second of the range, whose
  // start lies outside it, still reads.
  if (secs < 0 && nanos > 0) {
    ++secs;
    nanos -= 1000'000'000;
  }
  int64_t total;
  if (__builtin_mul_overflow(secs, int64_t{1000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return fail(errorf("parsing time {}: out of range", quote(s)));
  }
  return SysTime{duration_cast<SysTime::duration>(nanoseconds{total})};
}

}  // namespace base
