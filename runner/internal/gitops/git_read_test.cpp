// A stranger's repository names a program for every door git has: no read of this package starts
// any of them, the worktree the runner makes for itself starts none, and what the user asks of
// git (a commit, a worktree of their own) still runs the folder's hooks and filters.

#include "runner/internal/gitops/git_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/git_author.h"
#include "runner/internal/gitops/git_blame.h"
#include "runner/internal/gitops/git_extras.h"
#include "runner/internal/gitops/git_remote.h"
#include "runner/internal/gitops/git_sandbox_test.h"
#include "runner/internal/gitops/worktree.h"
#include "tests/support/hostile_git.h"

namespace runner::gitops {
namespace git_read_test {

using ::testing::Contains;
using ::testing::IsEmpty;

class HostileFolder : public gitsandbox::GitSandbox {
 protected:
  void SetUp() override {
    GitSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_.emplace(root_ + "/stranger", realGit_, std::nullopt);
    repo_->build();
  }
  std::optional<testsupport::HostileRepo> repo_;
};

TEST_F(HostileFolder, NoReadStartsAnyOfTheFoldersPrograms) {
  const auto bg = base::Context::background();
  const std::string& d = repo_->dir;
  logOptions pathLog;
  pathLog.Path = "b.d";
  // Each read with whether it must succeed; all of them must start nothing.
  struct Read {
    const char* name;
    std::function<bool()> run;
  } reads[] = {
      {"status", [&] { return statusOf(bg, d).has_value(); }},
      {"diff of a filtered file", [&] { return diffPath(bg, d, "a.f").has_value(); }},
      {"diff of a file with a diff driver", [&] { return diffPath(bg, d, "b.d").has_value(); }},
      {"diff of an untracked file", [&] { return diffPath(bg, d, "new.f").has_value(); }},
      {"diff against HEAD",
       [&] {
         return gitDiffOut(bg, d, {"diff", "HEAD"}).has_value();
       }},
      {"diff of two commits", [&] { return diffRange(bg, d, "HEAD~1", "HEAD", "").has_value(); }},
      {"changes of two commits",
       [&] { return changesBetween(bg, d, "HEAD~1", "HEAD").has_value(); }},
      {"file at a revision", [&] { return showBlob(bg, d, "HEAD", "b.d").has_value(); }},
      {"blame of a diff-driver file", [&] { return blameFile(bg, d, "b.d", "").has_value(); }},
      {"blame of a filtered file", [&] { return blameFile(bg, d, "a.f", "").has_value(); }},
      {"history", [&] { return logQuery(bg, d, logOptions{}).has_value(); }},
      {"history of a path", [&] { return logQuery(bg, d, pathLog).has_value(); }},
      {"branches", [&] { return branchesOf(bg, d).has_value(); }},
      {"remote", [&] { return !remoteInfoOf(bg, d).url.empty(); }},
      {"worktrees", [&] { return worktreeList(bg, d).has_value(); }},
      {"conflicts", [&] { return conflictsOf(bg, d).has_value(); }},
      {"stashes", [&] { return stashList(bg, d).has_value(); }},
      {"merge state", [&] { return mergeStateOf(bg, d) == "clean"; }},
  };
  auto index = [&] {
    auto st = base::fs::stat(d + "/.git/index");
    return st ? std::pair{st->ino, st->mtime} : std::pair<uint64_t, decltype(st->mtime)>{};
  };
  const auto indexBefore = index();
  for (const auto& r : reads) {
    EXPECT_TRUE(r.run()) << r.name;
    EXPECT_THAT(repo_->ran(), IsEmpty()) << r.name;
    EXPECT_EQ(index(), indexBefore) << r.name;
    repo_->clear();
  }
  // A read writes no index either, although the touched file would have been worth recording.
  EXPECT_EQ(index(), indexBefore);

  // The worktree the runner makes for an agent run checks out without the folder's programs.
  ASSERT_TRUE(worktreeAdd(bg, d, root_ + "/agent-run", "fh/run/one"));
  EXPECT_THAT(repo_->ran(), IsEmpty());
  EXPECT_EQ(*base::fs::readFile(root_ + "/agent-run/a.f"), "one\n1\n");
}

TEST_F(HostileFolder, EveryPlantedProgramIsLiveOutsideTheReadForm) {
  // Plain git starts each of them: the test above would catch any that a read let through.
  struct Door {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> starts;
  } doors[] = {
      {{"status", "--porcelain"}, "", {"clean", "fsmonitor", "hook-post-index-change", "process"}},
      {{"diff"}, "", {"dcommand", "external"}},
      {{"diff", "--no-ext-diff"}, "", {"textconv"}},
      {{"blame", "b.d"}, "", {"textconv"}},
      {{"log", "-1", "--format=%s"}, "", {"gpg"}},
      {{"credential", "fill"}, "protocol=https\nhost=example.invalid\n\n", {"credential"}},
      {{"worktree", "add", root_ + "/plain-wt", "-b", "plain"},
       "",
       {"hook-post-checkout", "smudge"}},
  };
  for (const auto& door : doors) {
    repo_->clear();
    (void)repo_->git(door.args, door.input);
    for (const auto& p : door.starts) EXPECT_THAT(repo_->ran(), Contains(p)) << door.args[0];
  }
}

TEST_F(HostileFolder, WhatTheUserAsksKeepsTheFoldersHooksAndFilters) {
  const auto bg = base::Context::background();
  auto hash = commitAll(bg, GitAuth{}, repo_->dir, "mine", {"a.f"}, false, "", "");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_THAT(repo_->ran(), Contains("hook-pre-commit"));
  EXPECT_THAT(repo_->ran(), Contains("clean"));

  repo_->clear();
  ASSERT_TRUE(worktreeCheckout(bg, repo_->dir, root_ + "/mine-wt", "mine", true, ""));
  EXPECT_THAT(repo_->ran(), Contains("hook-post-checkout"));
  EXPECT_THAT(repo_->ran(), Contains("smudge"));
}

TEST_F(HostileFolder, ASubmodulesOwnFiltersStayOffToo) {
  // A submodule whose repository folder the stranger also prepared.
  std::string sub = root_ + "/sub-origin";
  write("sub-origin/x.s", "x\n");
  write("sub-origin/.gitattributes", "*.s filter=s\n");
  git("sub-origin", {"init", "-q"});
  git("sub-origin", {"add", "-A"});
  git("sub-origin", {"commit", "-q", "-m", "sub"});
  git("stranger", {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub, "inner"});
  std::string moduleDir = repo_->dir + "/.git/modules/inner";
  std::string program = repo_->bin + "/subclean";
  ASSERT_TRUE(base::fs::writeFileAtomic(
      program, "#!/bin/sh\n: > '" + repo_->markers + "/subclean'\ncat\n", 0755));
  git("", {"--git-dir=" + moduleDir, "config", "filter.s.clean", program});
  // Same bytes, a later time: the submodule's status has to read it through its filter.
  write("stranger/inner/x.s", "x\n");
  repo_->clear();

  EXPECT_THAT(folderFilterDrivers(base::Context::background(), repo_->dir), Contains("s"));
  ASSERT_TRUE(statusOf(base::Context::background(), repo_->dir));
  EXPECT_THAT(repo_->ran(), IsEmpty());
  (void)repo_->git({"-c", "core.fsmonitor=false", "status", "--porcelain"});
  EXPECT_THAT(repo_->ran(), Contains("subclean"));
}

TEST(GitReadTest, WhichCommandsKeepTheFoldersPrograms) {
  struct Case {
    std::vector<std::string> args;
    bool keeps;
    bool nothing;
  } cases[] = {
      {{"status", "--porcelain"}, false, false},
      {{"diff", "HEAD"}, false, false},
      {{"-C", "/r", "log"}, false, false},
      {{"commit", "-m", "x"}, true, false},
      {{"-c", "user.name=a", "-c", "user.email=b", "commit", "-m", "x"}, true, false},
      {{"merge", "x"}, true, false},
      {{"checkout", "x"}, true, false},
      {{"fetch"}, true, false},
      {{"pull"}, true, false},
      {{"push"}, true, false},
      {{"stash", "push"}, true, false},
      {{"stash", "pop"}, true, false},
      {{"stash", "list"}, false, false},
      {{"stash", "show"}, false, false},
      {{"worktree", "add", "p"}, true, false},
      {{"worktree", "list"}, false, false},
      {{"remote", "get-url", "origin"}, false, false},
      {{"remote", "set-url", "origin", "u"}, true, false},
      {{"config", "--get", "x.y"}, false, true},
      {{"--exec-path"}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keepsFolderPrograms(c.args), c.keeps) << c.args.back();
    EXPECT_EQ(startsNothing(c.args), c.nothing) << c.args.back();
  }
}

}  // namespace git_read_test
}  // namespace runner::gitops
