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

}  // namespace
}  // namespace base
