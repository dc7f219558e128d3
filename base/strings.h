#pragma once

// Small text helpers used all over: trims, ASCII letter case folds, splitting, a constant-time
// compare and numbers in base 36.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Space, tab, newline, carriage return, vertical tab and form feed.
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// "0" to "9".
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
// "a" to "z".
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
// "A" to "Z".
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
// An ASCII letter of either case.
constexpr bool isAlpha(char c) { return isLower(c) || isUpper(c); }
// An ASCII letter or digit.
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
// A hexadecimal digit of either case.
constexpr bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// A hexadecimal digit as hexEncode writes it: "0" to "9" and "a" to "f".
constexpr bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
// c in lower case when it is an ASCII capital; every other byte as it is.
constexpr char toLowerASCII(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
// c in upper case when it is an ASCII small letter; every other byte as it is.
constexpr char toUpperASCII(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// s without leading and trailing ASCII white space (isSpace).
std::string_view trimView(std::string_view s);
inline std::string trim(std::string_view s) { return std::string(trimView(s)); }

// s without leading and trailing bytes that occur in cutset.
std::string_view trimView(std::string_view s, std::string_view cutset);

// Unicode white space: the ASCII six above, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(char32_t c);
// s without leading and trailing Unicode white space; bytes that are not UTF-8 are not space.
std::string_view trimUnicodeView(std::string_view s);

// s with ASCII letters in lower case; every other byte as it is.
std::string lowerASCII(std::string_view s);
// s with ASCII letters in upper case; every other byte as it is.
std::string upperASCII(std::string_view s);

// True when a and b are equal with ASCII letters compared without regard to case.
bool equalFold(std::string_view a, std::string_view b);
// True when s starts with prefix, ASCII letters compared without regard to case.
bool hasPrefixFold(std::string_view s, std::string_view prefix);

// True when s is non-empty and made only of ASCII letters, digits, "-" and "_": a name that is
// safe as one file name.
bool isPlainName(std::string_view s);

// The pieces of s between each sep; an empty s gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep);
// The runs of s between white space (isSpace); none for an empty or blank s.
std::vector<std::string> fields(std::string_view s);
// fields, as views into s.
std::vector<std::string_view> fieldsView(std::string_view s);
// The runs of s between Unicode white space (isUnicodeSpace), as views into s; bytes that are not
// UTF-8 are not space.
std::vector<std::string_view> fieldsUnicodeView(std::string_view s);

// True when a and b are byte for byte equal; the time taken depends only on their lengths, not
// on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// n in base 36: digits, then lower-case letters, "-" in front when negative.
std::string base36(int64_t n);
// A byte count in the largest unit that holds it whole: "256 MiB", "64 KiB", "1000 bytes".
std::string sizeText(uint64_t bytes);

}  // namespace base
