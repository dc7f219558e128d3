#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop::context {

// Standard Base64 (RFC 4648) with "=" padding.
std::string base64_encode(std::string_view bytes);

// Strict, so that one text means one byte string: only the standard alphabet, a length that is
// a multiple of four, padding at the end only and the unused bits of the last character zero.
// Anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace desktop::context
