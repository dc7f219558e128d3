#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fernhold {

// The raw value of an environment variable; unset and empty read the same.
std::string envValue(std::string_view key);

// A decimal 64-bit integer as settings write it: an optional "+" or "-", then digits only.
std::optional<int64_t> readInt(std::string_view text);

}  // namespace fernhold
