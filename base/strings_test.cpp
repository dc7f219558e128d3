#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(Strings, Trim) {
  EXPECT_EQ(trim(" \t\r\n\v\fa b\t \n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\xc2\xa0x"), "\xc2\xa0x");  // only ASCII white space
  // A chosen set: header blanks leave a line end alone.
  EXPECT_EQ(trimView(" \tv a\t \r\n", " \t"), "v a\t \r\n");
  EXPECT_EQ(trimView(" \t \t", " \t"), "");
  EXPECT_EQ(trimView("x", ""), "x");
}

TEST(Strings, TrimCutset) {
  struct Case {
    std::string in, cutset, want;
  } cases[] = {
      {"--a-b--", "-", "a-b"}, {"///", "/", ""},          {"", "/", ""},
      {" \ta\t ", " \t", "a"}, {"\na\n", " \t", "\na\n"},  // blanks only: a newline stays
      {"x", "", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimView(c.in, c.cutset), c.want) << c.in;
}

TEST(Strings, TrimUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\n x y \r\n", "x y"},
      {"\u00a0\u3000x\u2003", "x"},  // no-break, ideographic and em space
      {"\u0085\u1680\u2028\u2029\u202f\u205f x \u200a", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is a format character
      {"\u00e9", "\u00e9"},
      {"x\xff", "x\xff"},
      {"\xc2 x", "\xc2 x"},        // a lone lead byte is not the start of U+00A0
      {"\xc0\xa0x", "\xc0\xa0x"},  // nor is an overlong space a space
      {" \n\u0085", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeView(c.in), c.want) << c.in;
}

TEST(Strings, CharClassesAtTheEdges) {
  struct Case {
    char c;
    bool lower, upper, digit;
    char toLower, toUpper;
  } cases[] = {
      {'a', true, false, false, 'a', 'A'},           {'z', true, false, false, 'z', 'Z'},
      {'A', false, true, false, 'a', 'A'},           {'Z', false, true, false, 'z', 'Z'},
      {'0', false, false, true, '0', '0'},           {'9', false, false, true, '9', '9'},
      {'@', false, false, false, '@', '@'},          {'[', false, false, false, '[', '['},
      {'`', false, false, false, '`', '`'},          {'{', false, false, false, '{', '{'},
      {'/', false, false, false, '/', '/'},          {':', false, false, false, ':', ':'},
      {'_', false, false, false, '_', '_'},          {'\0', false, false, false, '\0', '\0'},
      {'\xc3', false, false, false, '\xc3', '\xc3'},  // a UTF-8 lead byte is no letter
      {'\xe9', false, false, false, '\xe9', '\xe9'},  // nor is Latin-1 e-acute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(isLower(c.c), c.lower);
    EXPECT_EQ(isUpper(c.c), c.upper);
    EXPECT_EQ(isDigit(c.c), c.digit);
    EXPECT_EQ(isAlpha(c.c), c.lower || c.upper);
    EXPECT_EQ(isAlnum(c.c), c.lower || c.upper || c.digit);
    EXPECT_EQ(toLowerASCII(c.c), c.toLower);
    EXPECT_EQ(toUpperASCII(c.c), c.toUpper);
  }
}

TEST(Strings, CharClassesOverEveryByte) {
  constexpr std::string_view lower = "abcdefghijklmnopqrstuvwxyz";
  constexpr std::string_view upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::string_view digits = "0123456789";
  int letters = 0;
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    size_t lo = lower.find(c), up = upper.find(c);
    bool isLo = lo != std::string_view::npos, isUp = up != std::string_view::npos;
    bool isDg = digits.find(c) != std::string_view::npos;
    EXPECT_EQ(isLower(c), isLo) << b;
    EXPECT_EQ(isUpper(c), isUp) << b;
    EXPECT_EQ(isAlpha(c), isLo || isUp) << b;
    EXPECT_EQ(isAlnum(c), isLo || isUp || isDg) << b;
    EXPECT_EQ(toLowerASCII(c), isUp ? lower[up] : c) << b;
    EXPECT_EQ(toUpperASCII(c), isLo ? upper[lo] : c) << b;
    letters += isAlpha(c);
  }
  EXPECT_EQ(letters, 52);
  static_assert(isAlnum('q') && !isAlnum('-') && toUpperASCII('q') == 'Q');
}

TEST(Strings, CaseOfWholeText) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"GET", "get", "GET"},
      {"Nothing New: 3", "nothing new: 3", "NOTHING NEW: 3"},
      {"@[`{", "@[`{", "@[`{"},
      {"\u00e9t\u00c9", "\u00e9t\u00c9", "\u00e9T\u00c9"},  // only ASCII letters change
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowerASCII(c.in), c.lower) << c.in;
    EXPECT_EQ(upperASCII(c.in), c.upper) << c.in;
  }
}

TEST(Strings, Fold) {
  EXPECT_TRUE(equalFold("LocalHost", "localhost"));
  EXPECT_FALSE(equalFold("localhost", "localhos"));
  EXPECT_FALSE(equalFold("[", "{"));  // no folding beyond letters
}

// Both compare eight bytes at a time: every length, and a difference at every place of it.
TEST(Strings, FoldAndConstantTimeEqualLookAtEveryByte) {
  for (size_t n = 0; n <= 20; ++n) {
    std::string a;
    for (size_t i = 0; i < n; ++i) a += static_cast<char>('a' + i % 26);
    EXPECT_TRUE(equalFold(a, a)) << n;
    EXPECT_TRUE(constantTimeEqual(a, a)) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string upper = a, other = a, bracket = a;
      upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
      other[i] = '#';
      bracket[i] = '{';
      EXPECT_TRUE(equalFold(a, upper)) << n << " " << i;
      EXPECT_FALSE(constantTimeEqual(a, upper)) << n << " " << i;
      EXPECT_FALSE(equalFold(a, other)) << n << " " << i;
      EXPECT_FALSE(constantTimeEqual(a, other)) << n << " " << i;
      std::string open = bracket;
      open[i] = '[';
      EXPECT_FALSE(equalFold(bracket, open)) << n << " " << i;
    }
  }
}

TEST(Strings, PlainName) {
  for (const char* ok : {"a", "Room_1-b", "0"}) EXPECT_TRUE(isPlainName(ok)) << ok;
  for (const char* bad : {"", "a b", "a.b", "..", "a/b", "é", "a\n"}) {
    EXPECT_FALSE(isPlainName(bad)) << bad;
  }
}

TEST(Strings, Split) {
  EXPECT_EQ(split("a:b::c", ':'), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ':'), (std::vector<std::string>{""}));
  EXPECT_EQ(split(":", ':'), (std::vector<std::string>{"", ""}));
}

TEST(Strings, Fields) {
  EXPECT_EQ(fields(" a\tb \v\r\nc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(fields("").empty());
  EXPECT_TRUE(fields(" \t\n").empty());
}

TEST(Strings, FieldsUnicode) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string in;
    V want;
  };
  const Case cases[] = {
      {"", {}},
      {"\u3000 \u00a0", {}},
      {" a\tb \v\r\nc  ", {"a", "b", "c"}},
      {"two\u00a0words\u2028x", {"two", "words", "x"}},
      {"\u2000a\u200ab\u205f", {"a", "b"}},
      {"a\u200bb", {"a\u200bb"}},           // zero width space is no white space
      {"a\u180eb", {"a\u180eb"}},           // nor is the Mongolian vowel separator
      {"a\xc2 b\xa0", {"a\xc2", "b\xa0"}},  // half a no-break space is no space
  };
  for (const auto& c : cases) EXPECT_EQ(fieldsUnicodeView(c.in), c.want) << c.in;
}

TEST(Strings, Base36) {
  struct Case {
    int64_t in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {35, "z"},
      {36, "10"},
      {-71, "-1z"},
      {1700000000000000000, "cwyvpelgpse8"},
      {INT64_MAX, "1y2p0ij32e8e7"},
      {INT64_MIN, "-1y2p0ij32e8e8"},
  };
  for (const auto& c : cases) EXPECT_EQ(base36(c.in), c.want) << c.in;
}

TEST(Strings, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abc "));
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Strings, SizeTextNamesTheLargestWholeUnit) {
  EXPECT_EQ(sizeText(256u << 20), "256 MiB");
  EXPECT_EQ(sizeText(64u << 10), "64 KiB");
  EXPECT_EQ(sizeText((1u << 20) + 1024), "1025 KiB");
  EXPECT_EQ(sizeText(1000), "1000 bytes");
}

}  // namespace
}  // namespace base
