// Local projects, groups, the snapshot tree and the file helpers over real folders and git.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/proc/process.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/runnerenv/runnerenv.h"
#include "runner/internal/workspace/files.h"
#include "runner/internal/workspace/groups.h"
#include "runner/internal/workspace/project.h"
#include "runner/internal/workspace/workspace.h"
#include "tests/support/tempdir.h"

namespace runner::workspace {

using runner::gitops::gitOut;
using runner::gitops::kGitShort;

namespace {

// A fresh folder by its real path, removed with everything in it when the test ends.
struct TempDir {
  testsupport::TempDir made{"ws-local"};
  std::string path = *base::fs::realPath(made.path());
};

void put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(path)));
  ASSERT_TRUE(base::fs::writeFileAtomic(path, data, 0644));
}

TEST(LocalID, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"My Project!", "My-Project"}, {"...", "..."}, {"..", "workspace"},
               {"日本", "workspace"},         {"app", "app"}, {"-a--b-", "a--b"}};
  for (const auto& c : cases) EXPECT_EQ(localID(c.in), c.want) << c.in;
}

TEST(ValidFolderName, Table) {
  for (const char* bad : {"", "  ", ".", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(validFolderName(bad)) << bad;
  }
  EXPECT_FALSE(validFolderName(std::string_view("a\0b", 3)));
  EXPECT_TRUE(validFolderName(" Notes "));
}

TEST(FileContentType, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"a/b.JPG", "image/jpeg"},
               {"README", "text/plain; charset=utf-8"},
               {"x.md", "text/markdown; charset=utf-8"},
               {"dir.d\\file", "text/plain; charset=utf-8"},
               {"p.SVG", "image/svg+xml"}};
  for (const auto& c : cases) EXPECT_EQ(fileContentType(c.name), c.want) << c.name;
}

TEST(Groups, MalformedFileReadsEmptyAndIsKeptAside) {
  TempDir tmp;
  const std::string& d = tmp.path;
  put(d + "/groups.json", "not json {");
  auto g = newGroups(d + "/workspaces");
  EXPECT_TRUE(g->All().empty());
  EXPECT_EQ(g->Of("a"), "");
  ASSERT_TRUE(g->Assign("a", "  team "));
  EXPECT_EQ(*base::fs::readFile(d + "/groups.json.bad"), "not json {");
  EXPECT_EQ(*base::fs::readFile(d + "/groups.json"),
            "{\n  \"assignments\": {\n    \"a\": \"team\"\n  }\n}");
  EXPECT_EQ(base::fs::stat(d + "/groups.json")->mode, 0600u);
  ASSERT_TRUE(g->Assign("b", "team"));
  ASSERT_TRUE(g->Assign("c", "Team"));
  auto m = g->Members("a");
  std::sort(m.begin(), m.end());
  EXPECT_EQ(m, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g->Members("zzz"), std::vector<std::string>{"zzz"});
  ASSERT_TRUE(g->Assign("b", " "));
  EXPECT_EQ(g->Of("b"), "");
  // A fresh reader sees what was written.
  EXPECT_EQ(newGroups(d + "/workspaces")->All().size(), 2u);
}

TEST(BuildTree, OrderAndDepth) {
  auto t = buildTree({"a.txt", "B.txt", "b.txt", "src/x/y.c", "Lib/l", "lib/m"},
                     {"src", "src/x", "Lib", "lib"}, 0);
  std::vector<std::string> top;
  for (auto& n : t)
    top.push_back(n.contains("name") ? n["name"].get<std::string>() : n["path"].get<std::string>());
  EXPECT_EQ(top, (std::vector<std::string>{"Lib", "lib", "src", "a.txt", "B.txt", "b.txt"}));
  EXPECT_EQ(t[2]["open"], true);
  EXPECT_EQ(t[2]["children"][0]["open"], false);
  auto d1 = buildTree({"src/x/y.c", "a"}, {"src", "src/x"}, 1);
  EXPECT_EQ(d1[0]["truncated"], true);
  EXPECT_TRUE(d1[0]["children"].empty());
}

TEST(ReadBodies, LimitsAndBinary) {
  TempDir tmp;
  const std::string& d = tmp.path;
  put(d + "/edge", std::string(65536, 'a'));
  put(d + "/over", std::string(65537, 'a'));
  put(d + "/late-nul", std::string(8192, 'a') + std::string(1, '\0'));
  put(d + "/early-nul", std::string("a\0", 2));
  put(d + "/node_modules/x", "x");
  ASSERT_TRUE(base::fs::symlink("edge", d + "/ln"));
  Collected c = collectFiles(d);
  auto bodies = readBodies(d, c.files, c.sizes);
  EXPECT_TRUE(bodies.contains("edge"));
  EXPECT_FALSE(bodies.contains("over"));
  EXPECT_TRUE(bodies.contains("late-nul"));
  EXPECT_FALSE(bodies.contains("early-nul"));
  EXPECT_FALSE(bodies.contains("node_modules/x"));
  EXPECT_FALSE(bodies.contains("ln"));
}

TEST(Browse, TruncatesAtFiveHundred) {
  TempDir tmp;
  const std::string& d = tmp.path;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(base::fs::makeDirAll(d + "/big/" + std::to_string(1000 + i)));
    if (i < 500) {
      ASSERT_TRUE(base::fs::makeDirAll(d + "/exact/" + std::to_string(1000 + i)));
    }
  }
  auto big = Browse("", d + "/big", false);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["entries"].size(), 500u);
  EXPECT_EQ((*big)["truncated"], true);
  EXPECT_EQ((*big)["entries"][499]["name"], "1499");
  auto exact = Browse("", d + "/exact", false);
  EXPECT_EQ((*exact)["truncated"], false);
  EXPECT_FALSE(Browse("", "relative", false));
}

class LocalProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path;
    for (const char* name :
         {"HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
          "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"}) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v == nullptr ? std::optional<std::string>() : std::string(v));
      ::unsetenv(name);
    }
    // git with no identity of the user and no system config; useConfigOnly stops git from
    // making one up from the host's name, which works on some machines and not on others.
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", (dir_ + "/gitconfig").c_str(), 1);
    put(dir_ + "/gitconfig", "[init]\n\tdefaultBranch = main\n[user]\n\tuseConfigOnly = true\n");
    m_.Root = dir_ + "/fh/workspaces";
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  TempDir tmp_;
  std::string dir_;
  Manager m_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LocalProjects, CreateLocalMakesAProjectWithOneCommit) {
  auto c = m_.CreateLocal(base::Context::background(), {}, dir_, "  Notes ", {});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ws.id, "Notes");
  EXPECT_EQ(c->ws.path, dir_ + "/Notes");
  EXPECT_EQ(c->ws.branch, "main");
  EXPECT_TRUE(c->ws.fresh);
  EXPECT_EQ(c->files, 1);
  EXPECT_EQ(*base::fs::readFile(dir_ + "/Notes/README.md"), "# Notes\n");
  auto who = gitOut(base::Context::background(), dir_ + "/Notes", kGitShort,
                    {"log", "--format=%an <%ae> %s"});
  EXPECT_EQ(*who, "Vemora <" + std::string(kLocalAuthorEmail) + "> first commit");

  auto again = m_.CreateLocal(base::Context::background(), {}, dir_, "Notes", {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kAlreadyRepo));
  put(dir_ + "/Full/x", "x");
  auto full = m_.CreateLocal(base::Context::background(), {}, dir_, "Full", {});
  EXPECT_TRUE(full.error().is(kFolderExists));
  auto badKey = m_.CreateLocal(base::Context::background(), {}, dir_, "Bad", {{"a/../b", "x"}});
  ASSERT_FALSE(badKey);
  EXPECT_FALSE(base::fs::lstat(dir_ + "/Bad"));
  auto rel = m_.CreateLocal(base::Context::background(), {}, "rel", "X", {});
  EXPECT_EQ(rel.error().message(), "parent folder must be an absolute path");
  ASSERT_TRUE(base::fs::makeDirAll(m_.Root));
  auto inside = m_.CreateLocal(base::Context::background(), {}, m_.Root, "X", {});
  EXPECT_EQ(inside.error().message(), "pick a folder outside the workspaces root " + m_.Root);
}

TEST_F(LocalProjects, RegisterPicksTheNextFreeId) {
  ASSERT_TRUE(base::fs::makeDirAll(m_.Root + "/app"));
  ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/one/app"));
  ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/two/app"));
  auto a = m_.registerLocal(dir_ + "/one/app");
  auto b = m_.registerLocal(dir_ + "/two/app");
  auto again = m_.registerLocal(dir_ + "/one/app");
  EXPECT_EQ(a->first, "app-2");
  EXPECT_EQ(b->first, "app-3");
  EXPECT_EQ(again->first, "app-2");
  EXPECT_FALSE(again->second);
}

TEST_F(LocalProjects, SnapshotSharesOneBuild) {
  auto e = m_.Ensure(base::Context::background(), {}, "p", "", "");
  ASSERT_TRUE(e) << e.error().message();
  put(e->path + "/f.txt", "hello");
  std::vector<std::string> got(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      auto p = projectSnapshot(base::Context::background(), "p", e->path, 0);
      got[i] = p ? p->dump() : p.error().message();
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_NE(got[0].find("hello"), std::string::npos);
  auto notRepo = projectSnapshot(base::Context::background(), "x", dir_, 0);
  EXPECT_FALSE(notRepo);
}

TEST_F(LocalProjects, OpenLocalThatGitRefusesLeavesNoId) {
  // A ".git" that points at no repository: the folder looks like one until git reads it.
  put(dir_ + "/broken/.git", "gitdir: " + dir_ + "/nowhere\n");
  auto r = m_.OpenLocal(base::Context::background(), dir_ + "/broken", false);
  ASSERT_FALSE(r);
  auto left = base::fs::readDir(m_.Root);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << (*left)[0].name;
  // A folder git accepts keeps its id.
  ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/fine"));
  auto ok = m_.OpenLocal(base::Context::background(), dir_ + "/fine", true);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(base::fs::lstat(m_.Root + "/" + ok->id));
}

TEST_F(LocalProjects, ListingDoesNotRunTheRepositorysFsmonitor) {
  auto e = m_.Ensure(base::Context::background(), {}, "p", "", "");
  ASSERT_TRUE(e) << e.error().message();
  put(e->path + "/f.txt", "hello");
  auto ctx = base::Context::background();
  ASSERT_TRUE(gitOut(ctx, e->path, kGitShort, {"add", "f.txt"}));
  const std::string marker = dir_ + "/ran";
  const std::string hook = dir_ + "/monitor.sh";
  put(hook, "#!/bin/sh\ntouch '" + marker + "'\n");
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  ASSERT_TRUE(gitOut(ctx, e->path, kGitShort, {"config", "core.fsmonitor", hook}));

  auto list = m_.List(ctx);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].dirty);
  EXPECT_FALSE(base::fs::lstat(marker)) << "the listing started the fsmonitor program";
  // No git child of the runner starts it, a status asked for by name included.
  ASSERT_TRUE(gitOut(ctx, e->path, kGitShort, {"status", "--porcelain"}));
  EXPECT_FALSE(base::fs::lstat(marker)) << "a status started the fsmonitor program";
  // Git left to itself does: the planted program works.
  base::proc::Command plain;
  plain.argv = {"git", "status", "--porcelain"};
  plain.dir = e->path;
  plain.env = runnerenv::Environ();
  ASSERT_TRUE(base::proc::run(ctx, std::move(plain)).ok());
  EXPECT_TRUE(base::fs::lstat(marker));
}

}  // namespace
}  // namespace runner::workspace
