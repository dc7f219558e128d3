#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fernhold {

// A decimal 64-bit integer as settings write it: an optional "+" or "-", then digits only.
std::optional<int64_t> readInt(std::string_view text);

}  // namespace fernhold
