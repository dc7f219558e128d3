#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Reads a duration text: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), as in "300ms",
// "1m30s" or "-1.5h". A lone "0" is zero. Values beyond the 64-bit nanosecond range are refused.
Result<Duration> parseDuration(std::string_view s);

// The shortest form that parseDuration reads back: "1m30s", "300ms", "1.5s", "0s", "2h0m0s".
// Below one second a smaller unit is used ("1.2ms", "15µs", "8ns").
std::string formatDuration(Duration d);

}  // namespace base
