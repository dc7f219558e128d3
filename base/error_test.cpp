#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const ErrorKind kLocal{"local failure"};
const ErrorKind kOther{"other failure"};

TEST(Error, KindFoundThroughWrapping) {
  Error e = wrapf(wrap(Error(kLocal), "read config"), "lane {}: {}", "a");
  EXPECT_EQ(e.message(), "lane a: read config: local failure");
  EXPECT_TRUE(e.is(kLocal));
  EXPECT_FALSE(e.is(kOther));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "read config: local failure");
}

TEST(Error, SameTextIsNotSameKind) {
  Error e(std::string(kLocal.text()));
  EXPECT_FALSE(e.is(kLocal));
  EXPECT_TRUE(errorf(kLocal, "x {}", 1).is(kLocal));
}

TEST(Error, SysErrorKinds) {
  EXPECT_TRUE(sysError("open a", ENOENT).is(kNotExist));
  EXPECT_TRUE(sysError("mkdir a", EEXIST).is(kExist));
  EXPECT_TRUE(sysError("open a", EACCES).is(kPermission));
  EXPECT_EQ(sysError("open a", ENOENT).message(), "open a: No such file or directory");
}

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nend\ttab", R"("line\nend\ttab")"},
      {"\r\a\b\f\v", R"("\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"héllo wörld ✓ 日本", "\"héllo wörld ✓ 日本\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xc2\x85", R"("\u0085")"},
      {"emoji 😀", "\"emoji 😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Printable is decided by general category: format characters, spaces other than U+0020,
// separators, private use and unassigned code points are escaped; every other category is not.
TEST(Quote, ByGeneralCategory) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\u0600\u0605\u061c\u06dd\u070f", R"("\u0600\u0605\u061c\u06dd\u070f")"},  // Cf
      {"\u180e\U000110bd\U0001d173\U0001d17a", R"("\u180e\U000110bd\U0001d173\U0001d17a")"},
      {"tag\U000e0001\U000e0020\U000e007f", R"("tag\U000e0001\U000e0020\U000e007f")"},
      {"a\u00a0b\u1680\u2000\u200a\u202f\u205f\u3000",
       R"("a\u00a0b\u1680\u2000\u200a\u202f\u205f\u3000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},                                  // Zl, Zp
      {"\ue000\U000f0000", R"("\ue000\U000f0000")"},                          // private use
      {"\u0378\ufffe\ufdd0\U00050000", R"("\u0378\ufffe\ufdd0\U00050000")"},  // unassigned
      {"\u00ad\ufeff", R"("\u00ad\ufeff")"},
      // Marks, numbers, symbols, punctuation and the replacement character itself print.
      {"e\u0301 \u0903 \u2167 \u00bd \u20ac \u00ab\u00bb \ufffd \U0001f600",
       "\"e\u0301 \u0903 \u2167 \u00bd \u20ac \u00ab\u00bb \ufffd \U0001f600\""},
      // Surrogate halves and values past U+10FFFF are not UTF-8: byte by byte.
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace base
