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

TEST(Strings, Fold) {
  EXPECT_TRUE(equalFold("LocalHost", "localhost"));
  EXPECT_FALSE(equalFold("localhost", "localhos"));
  EXPECT_FALSE(equalFold("[", "{"));  // no folding beyond letters
  EXPECT_TRUE(hasPrefixFold("Bearer x", "bearer "));
  EXPECT_FALSE(hasPrefixFold("Bear", "bearer"));
}

TEST(Strings, Split) {
  EXPECT_EQ(split("a:b::c", ':'), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ':'), (std::vector<std::string>{""}));
  EXPECT_EQ(split(":", ':'), (std::vector<std::string>{"", ""}));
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
