#include "base/lookpath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/fs.h"
#include "tests/support/cwd_and_path.h"
#include "tests/support/tempdir.h"

namespace base {
namespace {

using testsupport::CwdAndPath;
using testsupport::TempDir;

TEST(LookPath, Table) {
  TempDir d;
  ASSERT_TRUE(fs::writeFileAtomic(d / "tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(fs::writeFileAtomic(d / "plain", "", 0644));
  ASSERT_TRUE(fs::makeDirAll(d / "sub"));
  ASSERT_TRUE(fs::makeDirAll(d / "second"));
  ASSERT_TRUE(fs::writeFileAtomic(d / "second/tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(fs::writeFileAtomic(d / "second/only2", "#!/bin/sh\n", 0755));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string relDir = *fs::rel(cwd, d.path());
  std::string list = ":" + relDir + ":" + d.path() + "/:" + (d / "second");

  struct Case {
    std::string name, pathList, want;  // want "" for not found
  } cases[] = {
      {"tool", list, d / "tool"}, {"only2", list, d / "second/only2"},
      {"plain", list, ""},        {"sub", list, ""},
      {"missing", list, ""},      {"", list, ""},
      {"tool", relDir, ""},       {"tool", "", ""},
  };
  for (const auto& c : cases) {
    auto r = lookPath(c.name, c.pathList);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name << " in " << c.pathList << " gave " << *r;
      EXPECT_TRUE(r.error().is(kExecNotFound));
      EXPECT_EQ(r.error().message(),
                "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, fs::clean(c.want));
    }
  }

  // Names with a slash are checked, not searched.
  EXPECT_EQ(*lookPath(d / "tool", ""), d / "tool");
  auto plain = lookPath(d / "plain", list);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is(kPermission));
  EXPECT_EQ(plain.error().message(), "exec: \"" + (d / "plain") + "\": Permission denied");
  auto absent = lookPath(d / "gone", list);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(kNotExist));
  EXPECT_EQ(absent.error().message(),
            "exec: \"" + (d / "gone") + "\": stat " + (d / "gone") + ": No such file or directory");
  EXPECT_TRUE(lookPath("sh")) << "found on this process's PATH";
}

TEST(LookPath, EmptyEntryIsNotTheCurrentFolder) {
  TempDir d;
  ASSERT_TRUE(fs::writeFileAtomic(d / "env", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(fs::writeFileAtomic(d / "only-here", "#!/bin/sh\n", 0755));
  CwdAndPath in(d.path(), ":/usr/bin");
  auto env = lookPath("env");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(*env, "/usr/bin/env");
  auto here = lookPath("only-here");
  ASSERT_FALSE(here) << *here;
  EXPECT_TRUE(here.error().is(kExecNotFound));
}

}  // namespace
}  // namespace base
