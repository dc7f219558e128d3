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

TEST(Strings, Fold) {
  EXPECT_TRUE(equalFold("LocalHost", "localhost"));
  EXPECT_FALSE(equalFold("localhost", "localhos"));
  EXPECT_FALSE(equalFold("[", "{"));  // no folding beyond letters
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

TEST(Strings, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abc "));
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace base
