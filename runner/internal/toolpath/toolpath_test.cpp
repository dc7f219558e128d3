#include "runner/internal/toolpath/toolpath.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/fs.h"

namespace runner::toolpath {
namespace {

class ToolpathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "toolpath.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = *base::fs::realPath(tmpl);
    home_ = tmp_ + "/home";
    bin_ = tmp_ + "/bin";
    ASSERT_TRUE(base::fs::makeDirAll(home_));
    ASSERT_TRUE(base::fs::makeDirAll(bin_));
    const char* p = ::getenv("PATH");
    oldPath_ = p ? p : "";
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    (void)base::fs::removeAll(tmp_);
  }
  void program(const std::string& path) {
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(path)));
    ASSERT_TRUE(base::fs::writeFileAtomic(path, "#!/bin/sh\n", 0755));
  }

  std::string tmp_, home_, bin_, oldPath_;
};

TEST_F(ToolpathTest, SearchPathWinsOverUserPlace) {
  program(bin_ + "/tool");
  program(home_ + "/.local/bin/tool");
  EXPECT_EQ(Find({"tool"}, home_), bin_ + "/tool");
}

TEST_F(ToolpathTest, LaterNameOnPathBeatsEarlierUserPlace) {
  program(home_ + "/.cargo/bin/first");
  program(bin_ + "/second");
  EXPECT_EQ(Find({"first", "second"}, home_), bin_ + "/second");
  EXPECT_EQ(Find({"first"}, home_), home_ + "/.cargo/bin/first");
}

TEST_F(ToolpathTest, UserPlacesInOrder) {
  program(home_ + "/.bun/bin/t");
  program(home_ + "/.grok/bin/t");
  EXPECT_EQ(Find({"t"}, home_), home_ + "/.grok/bin/t");
  // A folder in an earlier place is passed over.
  ASSERT_TRUE(base::fs::makeDirAll(home_ + "/.local/bin/t"));
  EXPECT_EQ(Find({"t"}, home_), home_ + "/.grok/bin/t");
}

TEST_F(ToolpathTest, NothingFound) {
  EXPECT_EQ(Find({"no-such-tool-anywhere"}, home_), "");
  EXPECT_EQ(Find({}, home_), "");
  EXPECT_EQ(Find({""}, home_), "");
}

TEST_F(ToolpathTest, VersionFoldersLaterTextFirst) {
  std::string nvm = home_ + "/.nvm/versions/node";
  program(nvm + "/20.11.0/bin/node");
  program(nvm + "/22.1.0/bin/node");
  program(nvm + "/9.0.0/bin/node");
  ASSERT_TRUE(base::fs::makeDirAll(nvm + "/23.0.0/bin"));  // no program there
  std::string fnm = home_ + "/.local/share/fnm/node-versions";
  program(fnm + "/v18/installation/bin/node");
  auto c = candidates(home_, "node");
  ASSERT_EQ(c.size(), 11u);
  EXPECT_EQ(c[0], home_ + "/.local/bin/node");
  EXPECT_EQ(c[5], "/opt/homebrew/bin/node");
  EXPECT_EQ(c[6], "/usr/local/bin/node");
  EXPECT_EQ(c[7], fnm + "/v18/installation/bin/node");
  EXPECT_EQ(c[8], nvm + "/9.0.0/bin/node");
  EXPECT_EQ(c[9], nvm + "/22.1.0/bin/node");
  EXPECT_EQ(c[10], nvm + "/20.11.0/bin/node");
}

TEST_F(ToolpathTest, PnpmOnlyWhenPresent) {
  EXPECT_EQ(candidates(home_, "p").size(), 7u);
  program(home_ + "/Library/pnpm/p");
  auto c = candidates(home_, "p");
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c.back(), home_ + "/Library/pnpm/p");
}

TEST_F(ToolpathTest, UnknownHomeGivesRelativePlaces) {
  auto c = candidates("", "x");
  EXPECT_EQ(c[0], ".local/bin/x");
  EXPECT_EQ(c[6], "/usr/local/bin/x");
}

}  // namespace
}  // namespace runner::toolpath
