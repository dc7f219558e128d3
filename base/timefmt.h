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

// RFC 3339 texts. The zone is "Z" when the offset is zero, else "+hh:mm" or "-hh:mm".
// "2006-01-02T15:04:05-07:00"
std::string formatRFC3339(SysTime t, Zone zone = Zone::kLocal);
// "2006-01-02T15:04:05.000-07:00": always three digits, truncated.
std::string formatRFC3339Milli(SysTime t, Zone zone = Zone::kLocal);
// "2006-01-02T15:04:05.999999999-07:00": the fraction without trailing zeros, left out when
// zero.
std::string formatRFC3339Nano(SysTime t, Zone zone = Zone::kLocal);

// Reads "YYYY-MM-DDThh:mm:ss", an optional fraction of any length (digits past the ninth are
// dropped) and a zone "Z" or "±hh:mm".
Result<SysTime> parseRFC3339(std::string_view s);

}  // namespace base
