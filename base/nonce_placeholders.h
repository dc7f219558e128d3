#pragma once

#include <string_view>

namespace base {

// Marker words in the page sources that every page answer replaces by a fresh nonce. The page
// packer checks the pages against the same words at build time, so both read them from here.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VEMORA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VEMORA_STYLE_NONCE__";

}  // namespace base
