#pragma once

#include <string_view>

namespace desktop::context {

// Marker words in the page sources that every page answer replaces by a fresh nonce. The page
// packer checks the pages against the same words, so both sides read them from here.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VEMORA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VEMORA_STYLE_NONCE__";

}  // namespace desktop::context
