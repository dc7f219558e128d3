#pragma once

// Unicode character properties and case mapping, as the Unicode Character Database gives them.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The Alphabetic property.
bool isAlphabetic(char32_t c);
// General category Nd, Nl or No.
bool isNumeric(char32_t c);
// The Lowercase and Uppercase properties (wider than the Ll and Lu categories).
bool isLowercase(char32_t c);
bool isUppercase(char32_t c);

// General category L (Lu, Ll, Lt, Lm, Lo).
bool isLetter(char32_t c);
// General category Nd.
bool isDecimalDigit(char32_t c);

// The simple case mappings, one character to one: U+0130 lowers to "i", "ß" and U+FB01 have no
// upper case of their own. A value that is no character maps to itself.
char32_t lowerSimple(char32_t c);
char32_t upperSimple(char32_t c);

// True when a and b have the same characters, two characters matching when simple case folding
// makes them equal: "ſ" (U+017F) matches "s" and "S", the Kelvin sign matches "k", "İ" matches
// only itself. A byte that is not UTF-8 reads as U+FFFD.
bool equalFoldUnicode(std::string_view a, std::string_view b);

// The most characters one full case mapping yields.
inline constexpr size_t kMaxCaseMapping = 3;

// Writes c's full lower-case mapping, taken alone with no context and no locale, into out and
// answers how many characters it has (1 to kMaxCaseMapping): U+0130 gives "i" and U+0307. A value
// that is no character maps to itself.
size_t lowerFull(char32_t c, char32_t (&out)[kMaxCaseMapping]);

// The full upper-case mapping of a UTF-8 text, without a locale ("straße" gives "STRASSE").
// Bytes that are not UTF-8 come back as U+FFFD.
std::string upperUnicode(std::string_view s);

}  // namespace base
