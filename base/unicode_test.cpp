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

TEST(Unicode, LettersAndDecimalDigits) {
  struct Case {
    char32_t c;
    bool letter, digit;
  };
  const Case cases[] = {
      {U'a', true, false},       {U'Z', true, false},           {U'7', false, true},
      {U'_', false, false},      {U'\u00E4', true, false},  // ä, Ll
      {U'\uFB01', true, false},                             // the fi ligature, Ll
      {U'\u01C5', true, false},                             // Lt
      {U'\u02B0', true, false},                             // Lm
      {U'\u00AA', true, false},                             // Lo
      {U'\u65E5', true, false},                             // a CJK ideograph, Lo
      {U'\u0663', false, true},                             // Arabic-Indic three, Nd
      {U'\u00B2', false, false},                            // superscript two, No
      {U'\u2160', false, false},                            // Roman numeral one, Nl
      {U'\u0301', false, false},                            // a combining mark
      {U'\uFFFD', false, false}, {U'\U0001F600', false, false}, {char32_t{0xD800}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(isLetter(c.c), c.letter);
    EXPECT_EQ(isDecimalDigit(c.c), c.digit);
  }
}

TEST(Unicode, SimpleCaseMapping) {
  struct Case {
    char32_t c, lower, upper;
  };
  const Case cases[] = {
      {U'A', U'a', U'A'},
      {U'a', U'a', U'A'},
      {U'1', U'1', U'1'},
      {U'\u00E4', U'\u00E4', U'\u00C4'},
      {U'\u0130', U'i', U'\u0130'},  // no combining dot: one character to one
      {U'\u0131', U'\u0131', U'I'},
      {U'\u00DF', U'\u00DF', U'\u00DF'},  // its upper case is two characters, so none here
      {U'\u1E9E', U'\u00DF', U'\u1E9E'},
      {U'\uFB01', U'\uFB01', U'\uFB01'},
      {U'\u017F', U'\u017F', U'S'},
      {U'\u212A', U'k', U'\u212A'},
      {U'\u01C5', U'\u01C6', U'\u01C4'},
      {U'\u03C2', U'\u03C2', U'\u03A3'},
      {U'\u0345', U'\u0345', U'\u0399'},
      {U'\U00010428', U'\U00010428', U'\U00010400'},
      {char32_t{0xD800}, char32_t{0xD800}, char32_t{0xD800}},
      {char32_t{0x110000}, char32_t{0x110000}, char32_t{0x110000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(lowerSimple(c.c), c.lower);
    EXPECT_EQ(upperSimple(c.c), c.upper);
  }
}

TEST(Unicode, EqualUnderSimpleFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"kind", "KIND", true},
      {"source", "\u017Fource", true},
      {"SOURCE", "\u017Fource", true},
      {"kind", "\u212Aind", true},
      {"KIND", "\u212Aind", true},
      {"\u017F", "\u212A", false},
      {"i", "\u0130", false},  // the dotted capital and the dotless small fold to themselves
      {"I", "\u0131", false},
      {"\u0130", "\u0130", true},
      {"\u00DF", "\u1E9E", true},
      {"ss", "\u00DF", false},  // one character never matches two
      {"stra\u00DFe", "STRASSE", false},
      {"\u00E9", "\u00C9", true},
      {"\u03C3", "\u03C2", true},
      {"\u03A3", "\u03C2", true},
      {"\u01C4", "\u01C5", true},
      {"\u1E61", "\u1E9B", true},
      {"\u0345", "\u1FBE", true},
      {"\u0399", "\u0345", true},
      {"[", "{", false},  // no folding beyond letters
      {"@", "`", false},
      {"ab", "a", false},
      {"a", "ab", false},
      {"a\xFF"
       "b",
       "A\xFE"
       "B",
       true},  // both read as U+FFFD
      {"\xFF", "\uFFFD", true},
      {"\xFF", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFoldUnicode(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(equalFoldUnicode(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

}  // namespace
}  // namespace base
