#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Unicode, Properties) {
  struct Case {
    char32_t c;
    bool alphabetic, numeric, lower, upper;
  };
  const Case cases[] = {
      {U'a', true, false, true, false},
      {U'Z', true, false, false, true},
      {U'7', false, true, false, false},
      {U'_', false, false, false, false},
      {U' ', false, false, false, false},
      {U'\u00E9', true, false, true, false},   // é
      {U'\u0661', false, true, false, false},  // Arabic-Indic one, Nd
      {U'\u2160', true, true, false, true},    // Roman numeral one, Nl
      {U'\u00BD', false, true, false, false},  // one half, No
      {U'\u00AA', true, false, true, false},   // feminine ordinal: Lowercase, though Lo
      {U'\u24B6', true, false, false, true},   // circled A: Uppercase, though So
      {U'\u4E2D', true, false, false, false},  // a CJK ideograph
      {U'\U0001F600', false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(isAlphabetic(c.c), c.alphabetic);
    EXPECT_EQ(isNumeric(c.c), c.numeric);
    EXPECT_EQ(isLowercase(c.c), c.lower);
    EXPECT_EQ(isUppercase(c.c), c.upper);
  }
}

TEST(Unicode, FullLowerCaseMapping) {
  struct Case {
    char32_t c;
    std::u32string lower;
  };
  const Case cases[] = {
      {U'A', U"a"},
      {U'a', U"a"},
      {U'1', U"1"},
      {U'\u00C9', U"\u00E9"},
      {U'\u0130', U"i\u0307"},  // the one character whose lower case is two
      {U'\u03A3', U"\u03C3"},   // alone, so never the final form
      {U'\u1E9E', U"\u00DF"},
      {U'\u00DF', U"\u00DF"},
      {U'\u0410', U"\u0430"},
      {U'\u2160', U"\u2170"},
      {U'\U00010400', U"\U00010428"},  // outside the basic plane
      {U'\U0001F600', U"\U0001F600"},
      {char32_t{0xD800}, std::u32string(1, char32_t{0xD800})},
      {char32_t{0x110000}, std::u32string(1, char32_t{0x110000})},
  };
  for (const auto& c : cases) {
    char32_t out[kMaxCaseMapping];
    size_t n = lowerFull(c.c, out);
    EXPECT_EQ(std::u32string(out, n), c.lower) << static_cast<uint32_t>(c.c);
  }
}

TEST(Unicode, FullUpperCaseOfAText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"k", "K"},
      {"f5", "F5"},
      {"stra\u00DFe", "STRASSE"},  // one character becomes two
      {"\u0434\u0438\u0430\u0433", "\u0414\u0418\u0410\u0413"},
      {"\U00010428", "\U00010400"},
      {"a\xFF"
       "b",
       "A\uFFFDB"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(upperUnicode(in), out) << in;
}

}  // namespace
}  // namespace base
