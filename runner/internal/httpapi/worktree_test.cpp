// Worktrees over real repositories: the porcelain reader, the path rules, adding, listing and
// removing, through the manager and through the routes.

#include "runner/internal/gitops/worktree.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/task_set.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/git_fixture_test.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/workspace/laneport.h"
#include "runner/internal/workspace/worktrees.h"

namespace runner::httpapi {

using runner::gitops::branchExists;
using runner::gitops::countPorcelain;
using runner::gitops::defaultWorktreePath;
using runner::gitops::parseWorktreePorcelain;
using runner::gitops::worktreeAddDetached;
using runner::gitops::worktreeSlug;
using runner::paths::kRefRuleText;
using runner::workspace::kFolderExists;
using runner::workspace::LanePort;
using runner::workspace::lanePortOf;
using runner::workspace::probeLoopbackPort;
using runner::workspace::realPath;
using runner::workspace::WorktreeCreated;
using runner::workspace::WorktreeEntry;

namespace {

TEST(WorktreePorcelain, ReadsEveryMarker) {
  const char* text =
      "worktree /src/app\nHEAD 1111\nbranch refs/heads/main\n\n"
      "worktree /src/app--locked\nHEAD 2222\nbranch refs/heads/feature/x\nlocked being moved\n\n"
      "worktree /src/app--gone\nHEAD 3333\nbranch refs/heads/gone\nprunable gitdir file points "
      "to non-existent location\n\n"
      "worktree /src/app--detached\nHEAD 4444\ndetached\nlocked\n\n"
      "worktree /src/bare.git\nbare\n\n";
  auto got = parseWorktreePorcelain(text);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Path, "/src/app");
  EXPECT_EQ(got[0].Branch, "main");
  EXPECT_EQ(got[0].Head, "1111");
  EXPECT_FALSE(got[0].Locked || got[0].Prunable || got[0].Detached);
  EXPECT_EQ(got[1].Branch, "feature/x");
  EXPECT_TRUE(got[1].Locked);
  EXPECT_TRUE(got[2].Prunable);
  EXPECT_FALSE(got[2].Locked);
  EXPECT_TRUE(got[3].Detached);
  EXPECT_TRUE(got[3].Locked);
  EXPECT_EQ(got[3].Branch, "");
  EXPECT_EQ(got[4].Path, "/src/bare.git");
  EXPECT_EQ(got[4].Head, "");
  EXPECT_TRUE(parseWorktreePorcelain("").empty());
  EXPECT_EQ(countPorcelain(" M a\n\n   \n?? b\n"), 2);
}

TEST(WorktreePaths, SlugTable) {
  struct Case {
    const char* branch;
    const char* want;
  } cases[] = {{"feature/login", "feature-login"},
               {"###", "worktree"},
               {"", "worktree"},
               {"--a  b--", "a-b"},
               {"Fix_1.2", "Fix_1.2"},
               {"ä/ö", "worktree"},
               {"a//b", "a-b"}};
  for (const auto& c : cases) EXPECT_EQ(worktreeSlug(c.branch), c.want) << c.branch;
}

class Worktrees : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = repo(m_->Root + "/app");
  }
  void TearDown() override {
    m_->lanePortProbe = probeLoopbackPort;
    GitFixture::TearDown();
  }
  std::pair<WorktreeCreated, base::Status> add(const std::string& branch,
                                               const std::string& path = "",
                                               const std::string& ref = "") {
    return m_->AddWorktree(base::Context::background(), repo_, branch, path, ref, false,
                           [this](auto task) { return tasks_.start(std::move(task)).has_value(); });
  }
  std::vector<WorktreeEntry> list() {
    auto l = m_->Worktrees(base::Context::background(), repo_);
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : std::vector<WorktreeEntry>{};
  }
  std::string repo_;
  base::TaskSet tasks_;
};

TEST_F(Worktrees, RealPathResolvesLinksAndMissingTails) {
  ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/real/sub"));
  ASSERT_TRUE(base::fs::symlink(dir_ + "/real", dir_ + "/link"));
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {dir_ + "/link/sub", dir_ + "/real/sub"},
      {dir_ + "/link/missing/deeper", dir_ + "/real/missing/deeper"},
      {dir_ + "/link/./sub/..", dir_ + "/real"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(realPath(c.in), c.want) << c.in;
}

TEST_F(Worktrees, DefaultPathTakesTheNextFreeNumber) {
  std::string base = m_->Root + "/app--feature-login";
  EXPECT_EQ(defaultWorktreePath(repo_, "feature/login"), base);
  ASSERT_TRUE(base::fs::makeDirAll(base));
  EXPECT_EQ(defaultWorktreePath(repo_, "feature/login"), base + "-2");
  ASSERT_TRUE(base::fs::makeDirAll(base + "-2"));
  EXPECT_EQ(defaultWorktreePath(repo_ + "/", "feature/login"), base + "-3");
  EXPECT_EQ(defaultWorktreePath(repo_, "###"), m_->Root + "/app--worktree");
}

TEST_F(Worktrees, AddRefusals) {
  std::string root = m_->Root;
  put(dir_ + "/file", "x");
  put(dir_ + "/full/x", "x");
  struct Case {
    std::string branch;
    std::string path;
    std::string want;  // the error's text
    bool input;        // an input error, else a folder that exists
  } cases[] = {
      {"", "", std::string(kRefRuleText), true},
      {" -x", "", std::string(kRefRuleText), true},
      {"a b", "", std::string(kRefRuleText), true},
      {"b1", "rel/dir", "path must be absolute", true},
      {"b1", repo_,
       "a worktree cannot live inside the repository itself \u2014 pick a folder next to it", true},
      {"b1", repo_ + "/sub",
       "a worktree cannot live inside the repository itself \u2014 pick a folder next to it", true},
      {"b1", root + "/a/b", "pick a folder outside " + root, true},
      {"b1", root, "pick a folder outside " + root, true},
      {"b1", dir_ + "/file", dir_ + "/file is a file", true},
      {"b1", dir_ + "/full", dir_ + "/full: that folder already exists and is not empty", false},
  };
  for (const auto& c : cases) {
    auto [made, st] = add(c.branch, c.path);
    ASSERT_FALSE(st) << c.branch << " " << c.path;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(base::isInputErr(st.error()), c.input) << c.want;
    EXPECT_EQ(st.error().is(kFolderExists), !c.input) << c.want;
  }
  EXPECT_FALSE(branchExists(base::Context::background(), repo_, "b1"));
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(Worktrees, AddPlacesAndRegisters) {
  // Beside the repository, which here is directly in the root: the folder name is the id.
  auto [a, sa] = add("  feature/login ");
  ASSERT_TRUE(sa) << sa.error().message();
  EXPECT_EQ(a.path, m_->Root + "/app--feature-login");
  EXPECT_EQ(a.branch, "feature/login");
  EXPECT_EQ(a.wsId, "app--feature-login");
  EXPECT_TRUE(a.newBranch);
  EXPECT_EQ(base::fs::lstat(a.path)->type, base::fs::Type::kDir);

  // An existing branch is checked out and the start point is not looked at.
  git(repo_, {"branch", "topic"});
  std::string empty = dir_ + "/elsewhere/topic";
  ASSERT_TRUE(base::fs::makeDirAll(empty));
  auto [b, sb] = add("topic", empty, "no-such-ref");
  ASSERT_TRUE(sb) << sb.error().message();
  EXPECT_FALSE(b.newBranch);
  EXPECT_EQ(b.wsId, "topic");
  EXPECT_EQ(*base::fs::readLink(m_->Root + "/topic"), empty);
  EXPECT_EQ(git(empty, {"rev-parse", "--abbrev-ref", "HEAD"}), "topic");

  // A new branch starts at the ref.
  std::string first = git(repo_, {"rev-parse", "HEAD"});
  put(repo_ + "/second.txt", "2");
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-m", "second"});
  auto [c, sc] = add("from-first", dir_ + "/elsewhere/from-first", first);
  ASSERT_TRUE(sc) << sc.error().message();
  EXPECT_TRUE(c.newBranch);
  EXPECT_EQ(git(c.path, {"rev-parse", "HEAD"}), first);
  auto [d, sd] = add("bad-start", dir_ + "/elsewhere/bad", "-x");
  EXPECT_TRUE(base::isInputErr(sd.error()));
}

TEST_F(Worktrees, ListingFlags) {
  auto [feat, s1] = add("feat");
  ASSERT_TRUE(s1) << s1.error().message();
  auto [done, s2] = add("done");
  ASSERT_TRUE(s2) << s2.error().message();
  put(feat.path + "/new.txt", "x");
  put(feat.path + "/README.md", "changed");
  git(feat.path, {"add", "README.md"});
  git(feat.path, {"commit", "-m", "ahead of main"});
  put(feat.path + "/README.md", "changed again");
  std::string agent = m_->Root + "/.worktrees/run-1";
  ASSERT_TRUE(worktreeAddDetached(base::Context::background(), repo_, agent));
  m_->lanePortProbe = [](int) { return true; };
  int port = LanePort(*m_, done.path);
  ASSERT_GT(port, 0);

  auto l = list();
  ASSERT_EQ(l.size(), 4u);
  const WorktreeEntry& main = l[0];
  EXPECT_TRUE(main.main);
  EXPECT_EQ(main.path, repo_);
  EXPECT_EQ(main.branch, "main");
  EXPECT_EQ(main.wsId, "app");
  EXPECT_FALSE(main.warm);
  EXPECT_FALSE(main.merged);
  auto mainJSON = main.toJSON();
  EXPECT_FALSE(mainJSON.contains("warm"));
  EXPECT_FALSE(mainJSON.contains("port"));
  std::map<std::string, const WorktreeEntry*> by;
  for (const auto& e : l) by[e.path] = &e;
  const WorktreeEntry& f = *by.at(feat.path);
  EXPECT_FALSE(f.main);
  EXPECT_TRUE(f.dirty);
  EXPECT_EQ(f.changes, 2);
  EXPECT_FALSE(f.merged);
  EXPECT_EQ(f.wsId, "app--feat");
  ASSERT_TRUE(f.warm);
  EXPECT_EQ(f.warm->status, "cold");
  const WorktreeEntry& d = *by.at(done.path);
  EXPECT_TRUE(d.merged);
  EXPECT_FALSE(d.dirty);
  EXPECT_EQ(d.port, port);
  EXPECT_EQ(d.toJSON()["port"], port);
  EXPECT_FALSE(d.agentRun);
  const WorktreeEntry& a = *by.at(agent);
  EXPECT_TRUE(a.agentRun);
  EXPECT_TRUE(a.detached);
  EXPECT_EQ(a.branch, "");
  EXPECT_FALSE(a.merged);
  EXPECT_EQ(a.wsId, "");
  // A worktree whose folder vanished is listed prunable and not counted.
  ASSERT_TRUE(base::fs::removeAll(agent));
  for (const auto& e : list()) {
    if (e.path != agent) continue;
    EXPECT_TRUE(e.prunable);
    EXPECT_EQ(e.changes, 0);
    EXPECT_FALSE(e.dirty);
  }
}

TEST_F(Worktrees, RoutesAddListRemove) {
  auto bad = serve("POST", "/workspaces/app/worktrees", "[1]");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(body(bad)["message"], "invalid JSON body");
  auto wrongType = serve("POST", "/workspaces/app/worktrees", R"({"branch": 5})");
  EXPECT_EQ(body(wrongType)["message"], "invalid JSON body");
  put(dir_ + "/full/x", "x");
  auto exists =
      serve("POST", "/workspaces/app/worktrees", R"({"branch":"x","path":")" + dir_ + R"(/full"})");
  EXPECT_EQ(exists.code(), 409);
  EXPECT_EQ(body(exists)["error"], "folder_exists");

  std::string outside = dir_ + "/outside/linked";
  auto made = serve("POST", "/workspaces/app/worktrees",
                    R"({"Branch":"linked","path":")" + outside + R"("})");
  ASSERT_EQ(made.code(), 200) << made.body();
  EXPECT_EQ(made.body(), R"({"path":")" + outside +
                             R"(","branch":"linked","wsId":"linked","newBranch":true})"
                             "\n");
  m_->lanePortProbe = [](int) { return true; };
  ASSERT_GT(LanePort(*m_, outside), 0);

  auto listed = serve("GET", "/workspaces/app/worktrees");
  ASSERT_EQ(listed.code(), 200);
  auto entries = body(listed)["worktrees"];
  ASSERT_EQ(entries.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : entries[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "branch", "head", "main", "detached", "locked",
                                            "prunable", "agentRun", "dirty", "changes", "wsId",
                                            "warm", "merged", "port"}));

  auto none = serve("DELETE", "/workspaces/app/worktrees");
  EXPECT_EQ(none.code(), 400);
  EXPECT_EQ(body(none)["message"], "path is required");
  auto missing = serve("DELETE", "/workspaces/app/worktrees?path=/nowhere");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(body(missing)["message"], "no worktree of this repository at /nowhere");
  auto own = serve("DELETE", "/workspaces/app/worktrees?path=" + repo_);
  EXPECT_EQ(own.code(), 400);
  EXPECT_EQ(body(own)["message"],
            "this is the repository's own folder, not a worktree \u2014 Vemora will not delete it");

  for (const char* f : {"a", "b", "c"}) put(outside + "/" + f, "x");
  for (const char* force : {"", "&force=true", "&force=yes"}) {
    auto dirty = serve("DELETE", "/workspaces/app/worktrees?path=" + outside + force);
    EXPECT_EQ(dirty.code(), 409) << force;
    EXPECT_EQ(
        dirty.body(),
        R"({"error":"dirty_worktree","message":")" + outside +
            R"(: 3 uncommitted change(s): this worktree has uncommitted changes","changes":3,"path":")" +
            outside +
            R"("})"
            "\n");
  }
  // Another form of the same folder: through a link to its parent.
  ASSERT_TRUE(base::fs::symlink(dir_ + "/outside", dir_ + "/via"));
  auto gone = serve("DELETE", "/workspaces/app/worktrees?force=1&path=" + dir_ + "/via/linked/");
  ASSERT_EQ(gone.code(), 200) << gone.body();
  EXPECT_EQ(gone.body(), R"({"removed":")" + outside +
                             R"(","branch":"linked"})"
                             "\n");
  EXPECT_FALSE(base::fs::lstat(outside));
  EXPECT_FALSE(base::fs::lstat(m_->Root + "/linked"));
  EXPECT_TRUE(base::fs::lstat(m_->Root + "/app"));
  EXPECT_EQ(lanePortOf(*m_, outside), 0);
  EXPECT_EQ(body(serve("GET", "/workspaces/app/worktrees"))["worktrees"].size(), 1u);
}

TEST_F(Worktrees, RemoveCleanWithoutForce) {
  auto [wt, st] = add("clean");
  ASSERT_TRUE(st) << st.error().message();
  auto [entry, rm] = m_->RemoveWorktree(base::Context::background(), repo_, wt.path, false);
  ASSERT_TRUE(rm) << rm.error().message();
  EXPECT_EQ(entry.branch, "clean");
  EXPECT_FALSE(base::fs::lstat(wt.path));
  EXPECT_TRUE(branchExists(base::Context::background(), repo_, "clean"));
  EXPECT_FALSE(branchExists(base::Context::background(), repo_, "-clean"));
}

}  // namespace
}  // namespace runner::httpapi
