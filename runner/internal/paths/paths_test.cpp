#include "runner/internal/paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace runner::paths {

namespace {

class PathsTempDir {
 public:
  PathsTempDir() {
    std::string tmpl = ::testing::TempDir() + "wspaths.XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = *base::fs::realPath(tmpl);
  }
  ~PathsTempDir() { (void)base::fs::removeAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void mkdir(const std::string& p) { ASSERT_TRUE(base::fs::makeDirAll(p)); }
void touch(const std::string& p) { ASSERT_TRUE(base::fs::writeFileAtomic(p, "x", 0644)); }
void link(const std::string& target, const std::string& at) {
  ASSERT_TRUE(base::fs::symlink(target, at));
}

TEST(ValidIDTest, Table) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {"a.b", true}, {"A_1", true},  {"x-y", true},   {"...", true},  {"", false},  {".", false},
      {"..", false}, {"a/b", false}, {"a\\b", false}, {"a b", false}, {"é", false}, {"a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validID(c.id), c.ok) << c.id;
}

TEST(CheckedPathTest, LexicalRules) {
  PathsTempDir root;
  struct Case {
    const char* path;
    std::string_view want;  // "" when accepted
  };
  const Case cases[] = {
      {"", kRelPathText},
      {"/a", kRelPathText},
      {"a/", kRelPathText},
      {"a//b", kRelPathText},
      {"a/./b", kRelPathText},
      {"a/../b", kRelPathText},
      {"a\\b", kRelPathText},
      {".", kRelPathText},
      {"..", kRelPathText},
      {".git", kGitPathText},
      {"src/.GIT/config", kGitPathText},
      {"x/.Git", kGitPathText},
      {"../.git", kGitPathText},
      {".gitignore", ""},
      {"x.git", ""},
      {".github/workflows", ""},
      {"new/folder/file.txt", ""},
      {"a b/ü.txt", ""},
  };
  for (const auto& c : cases) {
    auto got = checkedPath(root.path(), c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, root.path() + "/" + c.path);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(base::isInputErr(got.error())) << c.path;
      EXPECT_EQ(got.error().message(), c.want) << c.path;
    }
  }
}

TEST(CheckedPathTest, Links) {
  PathsTempDir tmp;
  std::string root = tmp.path() + "/ws";
  std::string outside = tmp.path() + "/outside";
  mkdir(root + "/src");
  mkdir(outside);
  touch(root + "/src/a.txt");
  touch(outside + "/secret");
  link(outside, root + "/out");           // points outside
  link(root + "/src", root + "/inside");  // points inside, absolute
  link("src", root + "/rel");             // points inside, relative
  link(tmp.path() + "/missing", root + "/dangling");
  link("../outside/secret", root + "/src/up");  // a file outside, through a relative link

  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"out", false},      {"out/secret", false}, {"out/new/file", false}, {"inside/a.txt", true},
      {"rel/a.txt", true}, {"rel/new.txt", true}, {"dangling", false},     {"dangling/x", false},
      {"src/up", false},   {"src/a.txt", true},
  };
  for (const auto& c : cases) {
    auto got = checkedPath(root, c.path);
    EXPECT_EQ(got.has_value(), c.ok) << c.path;
    if (got) {
      // The answer runs through the links as the client named them.
      EXPECT_EQ(*got, root + "/" + c.path);
    } else {
      EXPECT_EQ(got.error().message(), kRelPathText) << c.path;
    }
  }
}

TEST(CheckedPathTest, RootThroughLink) {
  PathsTempDir tmp;
  mkdir(tmp.path() + "/real");
  link(tmp.path() + "/real", tmp.path() + "/alias");
  auto got = checkedPath(tmp.path() + "/alias", "f.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, tmp.path() + "/alias/f.txt");
}

TEST(CheckedPathTest, MissingRootRefused) {
  PathsTempDir tmp;
  auto got = checkedPath(tmp.path() + "/nope", "f.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kRelPathText);
}

TEST(ValidRefTest, Table) {
  struct Case {
    const char* ref;
    bool ok;
  };
  const Case cases[] = {
      {"", false},     {"-x", false},       {"a b", false},   {"main\n", false}, {"a\tb", false},
      {"a\rb", false}, {"feature/x", true}, {"HEAD~1", true}, {"v1.2.3", true},
  };
  for (const auto& c : cases) {
    auto st = validRef(c.ref);
    EXPECT_EQ(st.has_value(), c.ok) << c.ref;
    if (!st) {
      EXPECT_EQ(st.error().message(), kRefRuleText);
    }
  }
}

}  // namespace
}  // namespace runner::paths
