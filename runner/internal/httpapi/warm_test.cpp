// The warm-up of new worktrees over real repositories: which folders it considers, its notes,
// the clone (a stand-in and the real one on the test folder's filesystem) and the stale rule.

#include "runner/internal/workspace/warm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "base/fs.h"
#include "base/task_set.h"
#include "runner/internal/gitops/worktree.h"
#include "runner/internal/httpapi/git_fixture_test.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/workspace/worktrees.h"
#include "tests/support/atomic_leftovers.h"
#include "tests/support/eventually.h"

namespace runner::httpapi {

using runner::gitops::worktreeAdd;
using runner::workspace::cloneTreeCoW;
using runner::workspace::laneFileDirs;
using runner::workspace::laneWarmDirs;
using runner::workspace::WarmState;

namespace {

class Warm : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = repo(dir_ + "/app", {{".gitignore", "node_modules/\n.venv/\n"}, {"main.js", "1"}});
    worktree_ = dir_ + "/app--wt";
    ASSERT_TRUE(worktreeAdd(base::Context::background(), repo_, worktree_, "wt"));
  }
  void TearDown() override { GitFixture::TearDown(); }
  struct WarmState state() {
    return m_->WarmState(worktree_);
  }
  std::string repo_, worktree_;
};

TEST_F(Warm, LaneFileListIsCleanedAndLimitedToFolders) {
  ASSERT_TRUE(base::fs::makeDirAll(repo_ + "/web/node_modules"));
  put(repo_ + "/file", "x");
  put(repo_ + "/.vemora/lane.json",
      R"({"port": 6000, "warm": ["../x", ".", "", "  ", "/abs", " web/node_modules/ ", "file",
          "missing", "web/../web/node_modules"]})");
  auto [list, found] = laneFileDirs(repo_);
  EXPECT_TRUE(found);
  EXPECT_EQ(list, (std::vector<std::string>{"web/node_modules", "web/node_modules"}));
  struct Case {
    const char* file;
    bool found;
  } cases[] = {{R"({"port": 1})", true},    {R"({"warm": null})", true},
               {R"({"warm": "x"})", false}, {R"({"warm": [1]})", false},
               {"not json", false},         {"[]", false}};
  for (const auto& c : cases) {
    put(repo_ + "/.vemora/lane.json", c.file);
    auto [l, f] = laneFileDirs(repo_);
    EXPECT_EQ(f, c.found) << c.file;
    EXPECT_TRUE(l.empty()) << c.file;
  }
  ASSERT_TRUE(base::fs::removeAll(repo_ + "/.vemora"));
  EXPECT_FALSE(laneFileDirs(repo_).second);
}

// A cloned project cannot have the warm-up copy a folder from elsewhere into its lanes, nor read
// its lane file from elsewhere.
TEST_F(Warm, LaneFileEntriesThatAreLinksAreNotWarmed) {
  const std::string away = dir_ + "/home-of-the-user";
  ASSERT_TRUE(base::fs::makeDirAll(away + "/.ssh"));
  ASSERT_TRUE(base::fs::makeDirAll(repo_ + "/real/node_modules"));
  ASSERT_TRUE(base::fs::symlink(away, repo_ + "/home"));
  ASSERT_TRUE(base::fs::symlink("real/node_modules", repo_ + "/alias"));
  ASSERT_TRUE(base::fs::symlink("real", repo_ + "/inside"));
  put(repo_ + "/.vemora/lane.json",
      R"({"warm": ["home", "home/.ssh", "alias", "inside/node_modules"]})");
  auto [list, found] = laneFileDirs(repo_);
  EXPECT_TRUE(found);
  EXPECT_EQ(list, std::vector<std::string>{"inside/node_modules"});

  put(away + "/lane.json", R"({"warm": ["real/node_modules"]})");
  ASSERT_TRUE(base::fs::removeAll(repo_ + "/.vemora"));
  ASSERT_TRUE(base::fs::symlink(away, repo_ + "/.vemora"));
  EXPECT_FALSE(laneFileDirs(repo_).second);
}

TEST_F(Warm, WalkFindsDependencyFoldersUpToFourLevels) {
  for (const char* d : {"node_modules/pkg/node_modules", "a/node_modules", "a/b/c/node_modules",
                        "a/b/c/d/node_modules", "a/.venv", ".git/node_modules", "b/Node_Modules"}) {
    ASSERT_TRUE(base::fs::makeDirAll(repo_ + "/" + d));
  }
  ASSERT_TRUE(base::fs::symlink(repo_ + "/a", repo_ + "/link"));
  EXPECT_EQ(laneWarmDirs(repo_), (std::vector<std::string>{"a/.venv", "a/b/c/node_modules",
                                                           "a/node_modules", "node_modules"}));
  // A settings file decides alone, even when it lists nothing.
  put(repo_ + "/.vemora/lane.json", "{}");
  EXPECT_TRUE(laneWarmDirs(repo_).empty());
}

TEST_F(Warm, NotesWhenNothingIsCloned) {
  struct Case {
    std::string laneJSON;  // empty: no settings file
    bool trackNodeModules;
    std::string note;
  } cases[] = {
      {"{}", false, "nothing to warm up: this project has no dependency folders next to the code"},
      {"", false, "nothing to warm up: this project has no dependency folders next to the code"},
      {"", true,
       "git tracks vendor/node_modules, so copying it would make the new tree look dirty; ignore "
       "it in .gitignore first"},
  };
  for (const auto& c : cases) {
    (void)base::fs::removeAll(repo_ + "/.vemora");
    if (!c.laneJSON.empty()) put(repo_ + "/.vemora/lane.json", c.laneJSON);
    if (c.trackNodeModules) {
      put(repo_ + "/vendor/.gitignore", "!node_modules/\n");
      put(repo_ + "/vendor/node_modules/x.js", "x");
      git(repo_, {"add", "-A"});
    }
    m_->warmClone = [](const base::Context&, const std::string&, const std::string&) {
      ADD_FAILURE() << "nothing should be cloned";
      return base::Status();
    };
    m_->WarmWorktree(base::Context::background(), repo_, worktree_);
    auto s = state();
    EXPECT_EQ(s.status, "cold") << c.note;
    EXPECT_EQ(s.note, c.note);
    EXPECT_EQ(s.total, 0);
  }
}

TEST_F(Warm, StandInCloneWarmsEachIgnoredFolder) {
  ASSERT_TRUE(base::fs::makeDirAll(repo_ + "/node_modules/pkg"));
  ASSERT_TRUE(base::fs::makeDirAll(repo_ + "/py/.venv"));
  put(repo_ + "/py/.gitignore", "!.venv/\n");
  put(repo_ + "/py/.venv/tracked", "x");
  ASSERT_TRUE(base::fs::makeDirAll(repo_ + "/web/node_modules"));
  git(repo_, {"add", "-A"});
  std::vector<std::string> seen;
  std::vector<int64_t> doneBefore;
  m_->warmClone = [&](const base::Context&, const std::string& from, const std::string& to) {
    auto s = state();
    EXPECT_EQ(s.status, "warming");
    EXPECT_EQ(s.total, 2);
    doneBefore.push_back(s.done);
    seen.push_back(from + " -> " + to);
    return base::fs::makeDirAll(to);
  };
  m_->WarmWorktree(base::Context::background(), repo_, worktree_);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      repo_ + "/node_modules -> " + worktree_ + "/node_modules",
                      repo_ + "/web/node_modules -> " + worktree_ + "/web/node_modules"}));
  EXPECT_EQ(doneBefore, (std::vector<int64_t>{0, 1}));
  auto s = state();
  EXPECT_EQ(s.status, "warm");
  EXPECT_EQ(s.note, "");
  EXPECT_EQ(s.done, 2);
  EXPECT_EQ(s.total, 2);
  // Written whole through a temporary file.
  std::string file = m_->warmFile(worktree_);
  EXPECT_EQ(base::fs::stat(file)->mode, 0644u);
  EXPECT_EQ(testsupport::tempsBeside(file), std::vector<std::string>{});

  // A failure part-way leaves the folder before it, removes what the failed clone made and
  // reports the position.
  ASSERT_TRUE(base::fs::removeAll(worktree_ + "/node_modules"));
  ASSERT_TRUE(base::fs::removeAll(worktree_ + "/web"));
  m_->warmClone = [&](const base::Context&, const std::string& from, const std::string& to) {
    if (from.ends_with("web/node_modules")) {
      put(to + "/half", "x");
      return base::Status(base::fail(base::Error("disk full")));
    }
    return base::fs::makeDirAll(to);
  };
  m_->WarmWorktree(base::Context::background(), repo_, worktree_);
  s = state();
  EXPECT_EQ(s.status, "cold");
  EXPECT_EQ(s.note, "could not clone web/node_modules: disk full");
  EXPECT_EQ(s.done, 1);
  EXPECT_EQ(s.total, 2);
  EXPECT_TRUE(base::fs::lstat(worktree_ + "/node_modules"));
  EXPECT_FALSE(base::fs::lstat(worktree_ + "/web/node_modules"));

  // What already stands at a destination is the user's and is left alone.
  put(worktree_ + "/web/node_modules/mine", "keep");
  ASSERT_TRUE(base::fs::removeAll(worktree_ + "/node_modules"));
  m_->WarmWorktree(base::Context::background(), repo_, worktree_);
  EXPECT_EQ(state().status, "cold");
  EXPECT_EQ(*base::fs::readFile(worktree_ + "/web/node_modules/mine"), "keep");
}

TEST_F(Warm, DefaultCloneOnThisFilesystem) {
  put(repo_ + "/node_modules/pkg/index.js", "module.exports = 1;\n");
  put(repo_ + "/node_modules/.bin/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((repo_ + "/node_modules/.bin/tool").c_str(), 0755), 0);
  ASSERT_TRUE(base::fs::symlink("../pkg/index.js", repo_ + "/node_modules/.bin/link"));
  ASSERT_EQ(::chmod((repo_ + "/node_modules/pkg").c_str(), 0555), 0);
  m_->WarmWorktree(base::Context::background(), repo_, worktree_);
  auto s = state();
  std::string dest = worktree_ + "/node_modules";
  if (s.status == "cold") {
    EXPECT_EQ(s.note, "could not clone node_modules: this filesystem cannot clone folders (linux)");
    EXPECT_EQ(s.done, 0);
    EXPECT_EQ(s.total, 1);
    EXPECT_FALSE(base::fs::lstat(dest));
  } else {
    EXPECT_EQ(s.status, "warm");
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(*base::fs::readFile(dest + "/pkg/index.js"), "module.exports = 1;\n");
    EXPECT_EQ(base::fs::stat(dest + "/.bin/tool")->mode, 0755u);
    EXPECT_EQ(base::fs::stat(dest + "/pkg")->mode, 0555u);
    EXPECT_EQ(*base::fs::readLink(dest + "/.bin/link"), "../pkg/index.js");
    ASSERT_EQ(::chmod((dest + "/pkg").c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod((repo_ + "/node_modules/pkg").c_str(), 0755), 0);
  auto direct = cloneTreeCoW(base::Context::background(), repo_ + "/node_modules", repo_);
  EXPECT_TRUE(direct.error().is(base::kExist));
}

TEST_F(Warm, StateReadingAndTheStaleRule) {
  auto never = state();
  EXPECT_EQ(never.status, "cold");
  EXPECT_EQ(base::json::encode(never.toJSON()),
            R"({"status":"cold","done":0,"total":0,"at":"0001-01-01T00:00:00Z"})");

  base::SysTime t0 = *base::parseRFC3339("2026-03-01T10:00:00.5Z");
  base::SysTime now = t0;
  m_->warmClock = [&] { return now; };
  m_->setWarmState(worktree_, WarmState::of("warming", 1, 3));
  struct Case {
    int after;
    const char* status;
  } cases[] = {{0, "warming"}, {179, "warming"}, {180, "warming"}, {181, "failed"}};
  for (const auto& c : cases) {
    now = t0 + std::chrono::seconds(c.after);
    auto s = state();
    EXPECT_EQ(s.status, c.status) << c.after;
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.total, 3);
    ASSERT_TRUE(s.at);
    EXPECT_EQ(*s.at, t0);
  }
  EXPECT_EQ(state().note,
            "the warm-up stopped without finishing (the runner was probably restarted); start it "
            "again");
  // Only reading changes it: the file still says "warming".
  EXPECT_NE(base::fs::readFile(m_->warmFile(worktree_))->find("\"warming\""), std::string::npos);

  // Another form of the same folder shares the file.
  ASSERT_TRUE(base::fs::symlink(worktree_, dir_ + "/alias"));
  EXPECT_EQ(m_->warmFile(dir_ + "/alias/"), m_->warmFile(worktree_));
  EXPECT_NE(m_->warmFile(repo_), m_->warmFile(worktree_));
  EXPECT_EQ(base::fs::baseName(m_->warmFile(repo_)).size(), 16u + 5u);

  for (const char* bad :
       {"{\"status\":\"warm\",", "[]", "{\"status\":\"warm\",\"at\":\"yesterday\"}",
        "{\"status\":\"warm\",\"done\":1.5}"}) {
    put(m_->warmFile(worktree_), bad);
    EXPECT_EQ(state().status, "cold") << bad;
    EXPECT_EQ(state().total, 0) << bad;
  }
}

TEST_F(Warm, AddWithWarmRunsInTheBackground) {
  ASSERT_TRUE(base::fs::makeDirAll(repo_ + "/node_modules"));
  m_->warmClone = [](const base::Context&, const std::string&, const std::string& to) {
    return base::fs::makeDirAll(to);
  };
  base::TaskSet tasks;
  auto [made, st] =
      m_->AddWorktree(base::Context::background(), repo_, "warmed", dir_ + "/app--warmed", "", true,
                      [&](auto task) { return tasks.start(std::move(task)).has_value(); });
  ASSERT_TRUE(st) << st.error().message();
  // Not joinAll: that stops the warm-up.
  EXPECT_TRUE(testsupport::eventually([&] { return m_->WarmState(made.path).status == "warm"; }));
  auto s = m_->WarmState(made.path);
  EXPECT_EQ(s.status, "warm");
  EXPECT_EQ(s.total, 1);
}

// Closing the server's tasks stops a clone in progress instead of waiting for it to finish.
TEST_F(Warm, ClosingTheTasksStopsAWarmUpInProgress) {
  ASSERT_TRUE(base::fs::makeDirAll(repo_ + "/node_modules"));
  std::promise<void> cloning;
  bool sawStop = false;
  m_->warmClone = [&](const base::Context& ctx, const std::string&, const std::string& to) {
    (void)base::fs::makeDirAll(to);
    cloning.set_value();
    sawStop = ctx.waitFor(std::chrono::minutes(10));
    return sawStop ? base::Status(base::fail(ctx.err())) : base::Status();
  };
  base::TaskSet tasks;
  auto [made, st] =
      m_->AddWorktree(base::Context::background(), repo_, "stopped", dir_ + "/app--stopped", "",
                      true, [&](auto task) { return tasks.start(std::move(task)).has_value(); });
  ASSERT_TRUE(st) << st.error().message();
  cloning.get_future().wait();
  tasks.close();
  EXPECT_TRUE(sawStop);
  auto s = m_->WarmState(made.path);
  EXPECT_EQ(s.status, "cold");
  EXPECT_TRUE(s.note.starts_with("could not clone node_modules: ")) << s.note;
  EXPECT_FALSE(base::fs::lstat(made.path + "/node_modules"));
}

}  // namespace
}  // namespace runner::httpapi
