#include "runner/internal/projectid/projectid.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/fs.h"
#include "base/proc/process.h"
#include "base/sha256.h"
#include "tests/support/tempdir.h"

namespace runner::projectid {
namespace {

// A fresh folder by its real path, removed with everything in it when the test ends.
struct TempDir {
  testsupport::TempDir made{"projectid"};
  std::string path = *base::fs::realPath(made.path());
};

void git(const std::string& dir, std::vector<std::string> args) {
  base::proc::Command cmd;
  cmd.argv = {"git",
              "-c",
              "user.name=T",
              "-c",
              "user.email=t@example.invalid",
              "-c",
              "init.defaultBranch=main"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.env = base::proc::currentEnv();
  cmd.env->push_back("GIT_CONFIG_NOSYSTEM=1");
  cmd.env->push_back("GIT_CONFIG_GLOBAL=/dev/null");
  auto o = base::proc::run(base::Context::background(), std::move(cmd));
  ASSERT_TRUE(o.ok()) << o.stderrText;
}

void put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(path)));
  ASSERT_TRUE(base::fs::writeFileAtomic(path, data, 0644));
}

TEST(NormaliseRemote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"git@github.com:Acme/Widget.git", "github.com/acme/widget"},
      {"https://github.com/acme/widget.git", "github.com/acme/widget"},
      {"https://user@github.com/acme/widget", "github.com/acme/widget"},
      {"ssh://git@github.com/acme/widget.git", "github.com/acme/widget"},
      {"ssh://git@host:2222/acme/widget.git", "host/2222/acme/widget"},
      {"https://h/acme/widget.git/", "h/acme/widget.git"},
      {"https://h/acme/WIDGET.GIT", "h/acme/widget.git"},
      {"", ""},
      {"  https://h/x\nsecond\n", "h/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseRemote(c.in), c.want) << c.in;
}

TEST(FirstLine, TrimsAndCuts) {
  EXPECT_EQ(firstLine("  abc \nxyz"), "abc");
  EXPECT_EQ(firstLine("abc"), "abc");
  EXPECT_EQ(firstLine(""), "");
}

TEST(Shape, Rules) {
  TempDir tmp;
  const std::string& d = tmp.path;
  std::string a = d + "/a";
  put(a + "/src/main.c", "x");
  put(a + "/build", "a file named build counts");
  std::string base = Shape(a);
  EXPECT_EQ(base.size(), 64u);

  // Content changes keep the shape; skipped folders do not count; Build is entered.
  put(a + "/src/main.c", "other content");
  EXPECT_EQ(Shape(a), base);
  put(a + "/node_modules/x.js", "x");
  put(a + "/sub/.git/HEAD", "x");
  EXPECT_EQ(Shape(a), base);
  put(a + "/Build/y", "x");
  std::string withBuild = Shape(a);
  EXPECT_NE(withBuild, base);

  // Moving keeps the identity.
  ASSERT_EQ(::rename(a.c_str(), (d + "/moved").c_str()), 0);
  EXPECT_EQ(Shape(d + "/moved"), withBuild);

  // A link and its target count.
  ASSERT_TRUE(base::fs::symlink("src/main.c", d + "/moved/ln"));
  std::string withLink = Shape(d + "/moved");
  EXPECT_NE(withLink, withBuild);
  ::unlink((d + "/moved/ln").c_str());
  ASSERT_TRUE(base::fs::symlink("src/other.c", d + "/moved/ln"));
  EXPECT_NE(Shape(d + "/moved"), withLink);

  // A missing folder is the digest of nothing.
  EXPECT_EQ(Shape(d + "/missing"), base::sha256Hex(""));
}

TEST(Shape, UnicodeNormalForm) {
  TempDir tmp;
  const std::string& d = tmp.path;
  put(d + "/one/caf\xc3\xa9", "x");   // precomposed
  put(d + "/two/cafe\xcc\x81", "x");  // decomposed
  EXPECT_EQ(Shape(d + "/one"), Shape(d + "/two"));
}

TEST(Of, GitHistory) {
  TempDir tmp;
  const std::string& d = tmp.path;
  std::string src = d + "/src";
  ASSERT_TRUE(base::fs::makeDirAll(src));
  git(src, {"init", "-q"});
  // No commit yet: shape.
  EXPECT_EQ(Of(src).kind, "shape");
  put(src + "/f", "1");
  git(src, {"add", "-A"});
  git(src, {"commit", "-q", "-m", "one"});
  Identity plain = Of(src);
  EXPECT_EQ(plain.kind, "git");

  git(d, {"clone", "-q", src, d + "/c1"});
  git(d, {"clone", "-q", src, d + "/c2"});
  git(d + "/c1", {"remote", "set-url", "origin", "git@github.com:acme/w.git"});
  git(d + "/c2", {"remote", "set-url", "origin", "https://github.com/acme/w"});
  EXPECT_EQ(Of(d + "/c1").id, Of(d + "/c2").id);
  EXPECT_NE(Of(d + "/c1").id, plain.id);  // the origin counts

  std::string other = d + "/other";
  ASSERT_TRUE(base::fs::makeDirAll(other));
  git(other, {"init", "-q"});
  put(other + "/f", "1");
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "different history"});
  EXPECT_NE(Of(other).id, plain.id);

  // A plain folder inside a repository takes the repository's identity.
  ASSERT_TRUE(base::fs::makeDirAll(src + "/inner"));
  EXPECT_EQ(Of(src + "/inner").id, plain.id);
}

}  // namespace
}  // namespace runner::projectid
