#include "runner/internal/localserver/token.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/fs.h"
#include "tests/support/atomic_leftovers.h"

namespace runner::localserver {
namespace {

TEST(RandomLocalTokenTest, SixtyFourLowerHexDigits) {
  auto a = randomLocalToken();
  auto b = randomLocalToken();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& t : {*a, *b}) {
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
}

TEST(TerminalAuthTest, Table) {
  struct Case {
    std::string given;
    bool minted;
  };
  const Case cases[] = {
      {"", true}, {"   ", true}, {"\t\n ", true}, {"abc", false}, {"  a b  ", false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto got = terminalAuth(c.given, [&]() -> base::Result<std::string> {
      ++calls;
      return std::string("minted");
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(calls, c.minted ? 1 : 0) << "[" << c.given << "]";
    EXPECT_EQ(*got, c.minted ? "minted" : c.given);
  }
  auto failed = terminalAuth(
      "", []() -> base::Result<std::string> { return base::fail(base::Error("no entropy")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no entropy");
}

TEST(SplitCSVTest, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {",", {}},
      {",,, ,", {}},
      {"a", {"a"}},
      {" a , ,b,", {"a", "b"}},
      {"b,a,b", {"b", "a", "b"}},
      {"http://x/ , https://y", {"http://x/", "https://y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCSV(c.in), c.want) << c.in;
}

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "pidfile.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)base::fs::removeAll(dir_); }
  std::string dir_;
};

TEST_F(PidFileTest, WrittenInNewFolderAndRemoved) {
  std::string path = dir_ + "/a/b/runner.pid";
  auto [cleanup, st] = writePidFile(path);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*base::fs::readFile(path), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(base::fs::stat(path)->mode, 0644u);
  EXPECT_TRUE(base::fs::stat(dir_ + "/a/b")->isDir());
  EXPECT_EQ(testsupport::tempsBeside(path), std::vector<std::string>{});
  cleanup();
  EXPECT_FALSE(base::fs::lstat(path));
  cleanup();  // harmless once gone
}

TEST_F(PidFileTest, OtherRunnersFileStays) {
  std::string path = dir_ + "/runner.pid";
  auto [cleanup, st] = writePidFile(path);
  ASSERT_TRUE(st);
  ASSERT_TRUE(base::fs::writeFileAtomic(path, "1\n", 0644));
  cleanup();
  EXPECT_EQ(*base::fs::readFile(path), "1\n");
}

TEST_F(PidFileTest, EmptyPathAndFailures) {
  auto [none, st] = writePidFile("");
  EXPECT_TRUE(st);
  none();
  // A file where the folder should be.
  ASSERT_TRUE(base::fs::writeFileAtomic(dir_ + "/file", "x", 0644));
  auto [cleanup, err] = writePidFile(dir_ + "/file/runner.pid");
  EXPECT_FALSE(err);
  cleanup();
  EXPECT_EQ(*base::fs::readFile(dir_ + "/file"), "x");
}

TEST_F(PidFileTest, DeclaredPid) {
  struct Case {
    std::string content;
    long long want;
  };
  const Case cases[] = {
      {"123\n", 123}, {"  123  ", 123}, {"123", 123}, {"+7", 7}, {"-4", -4},
      {"12 3", 0},    {"pid 123", 0},   {"123x", 0},  {"", 0},   {"0x10", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::writeFileAtomic(dir_ + "/p", c.content, 0644));
    EXPECT_EQ(declaredPid(dir_ + "/p"), c.want) << "[" << c.content << "]";
  }
  EXPECT_EQ(declaredPid(dir_ + "/missing"), 0);
}

}  // namespace
}  // namespace runner::localserver
