#include "base/timefmt.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "base/strings.h"

namespace base {
namespace {

enum class Fraction { kNone, kMilli, kNano };

std::string format(SysTime t, Zone zone, Fraction frac) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Floor division so that times before 1970 keep a fraction in [0, 1 s).
  int64_t secs = ns / 1000'000'000;
  int64_t sub = ns % 1000'000'000;
  if (sub < 0) {
    sub += 1000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  long offset = 0;
  if (zone == Zone::kUTC) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
    offset = tm.tm_gmtoff;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac == Fraction::kMilli) {
    out += fmt::format(".{:03d}", sub / 1000'000);
  } else if (frac == Fraction::kNano && sub != 0) {
    std::string digits = fmt::format("{:09d}", sub);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // Seconds of an offset are not written, and the sign is that of the whole minutes: half a
    // minute west of UTC is "+00:00".
    long mins = offset / 60;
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

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatRFC3339(SysTime t, Zone zone) { return format(t, zone, Fraction::kNone); }
std::string formatRFC3339Milli(SysTime t, Zone zone) { return format(t, zone, Fraction::kMilli); }
std::string formatRFC3339Nano(SysTime t, Zone zone) { return format(t, zone, Fraction::kNano); }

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
