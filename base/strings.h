#pragma once

// Small text helpers used all over: ASCII white space and ASCII letter case only.

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Space, tab, newline, carriage return, vertical tab and form feed.
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// s without leading and trailing white space.
std::string_view trimView(std::string_view s);
inline std::string trim(std::string_view s) { return std::string(trimView(s)); }
// s without leading and trailing bytes that occur in chars.
std::string_view trimView(std::string_view s, std::string_view chars);

// True when a and b are equal with ASCII letters compared without regard to case.
bool equalFold(std::string_view a, std::string_view b);
// True when s starts with prefix, ASCII letters compared without regard to case.
bool hasPrefixFold(std::string_view s, std::string_view prefix);

// The pieces of s between each sep; an empty s gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep);

// True when a and b are byte for byte equal; the time taken depends only on their lengths, not
// on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
