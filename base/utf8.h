#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not
// valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp);

// True when the whole text is valid UTF-8.
bool validUtf8(std::string_view s);

// s with each byte that does not start a valid sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);

// Appends the UTF-8 form of a valid code point.
void appendUtf8(std::string& out, char32_t cp);

// Simple lower case, code point by code point; bytes that are not UTF-8 stay as they are.
std::string lowerUnicode(std::string_view s);

}  // namespace base
