#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop::context {

// Standard Base64 (RFC 4648) with "=" padding.
std::string base64_encode(std::string_view bytes);

// Strict: only the standard alphabet, a length that is a multiple of four and padding at the
// end only. Anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace desktop::context
