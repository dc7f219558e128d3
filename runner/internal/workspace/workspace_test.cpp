#include "runner/internal/workspace/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/gitops/git_sandbox_test.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/workspace/status_cache.h"

namespace runner::workspace {
namespace {

TEST(ManagerDirTest, JoinsOrRefuses) {
  Manager m{"/srv/ws"};
  EXPECT_EQ(*m.dir("proj"), "/srv/ws/proj");
  EXPECT_EQ(*m.dir(".proj"), "/srv/ws/.proj");
  auto bad = m.dir("..");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::isInputErr(bad.error()));
  EXPECT_EQ(bad.error().message(), paths::kIDRuleText);
  // The names the runner keeps in the root are never workspace ids.
  for (std::string_view kept : {".worktrees", ".runs", ".vemora", ".lane", ".warm"}) {
    EXPECT_TRUE(isKeptName(kept)) << kept;
    auto refused = m.dir(kept);
    ASSERT_FALSE(refused) << kept;
    EXPECT_TRUE(base::isInputErr(refused.error()));
    EXPECT_EQ(refused.error().message(),
              base::quote(kept) + " is a folder the runner keeps for itself, not a workspace id");
    EXPECT_EQ(localID(kept), "workspace");
  }
  EXPECT_FALSE(isKeptName(".vemora2"));
  EXPECT_FALSE(isKeptName("vemora"));
}

// A listing's status run as git is started: in the read form, none of the folder's programs on.
constexpr const char* kStatusRun =
    "-c core.fsmonitor=false --no-optional-locks --no-pager -c core.hooksPath=/dev/null -c "
    "diff.autoRefreshIndex=false -c log.showSignature=false -c credential.helper= -c "
    "protocol.allow=never status --porcelain";

// The listing starts at most one git process per workspace, none for one where nothing changed,
// and every change shows at the next call.
class ListingTest : public gitsandbox::GitSandbox {
 protected:
  void SetUp() override {
    GitSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_ = root_ + "/git.log";
    write("bin/git", "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\nexec '" + realGit_ + "' \"$@\"\n");
    ASSERT_EQ(::chmod((root_ + "/bin/git").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    env_.set("PATH", root_ + "/bin:" + (path != nullptr ? path : ""));
  }
  std::vector<std::string> calls() {
    auto text = base::fs::readFile(log_);
    (void)base::fs::removeAll(log_);
    if (!text) return {};
    return base::split(base::trim(*text), '\n');
  }
  std::map<std::string, Summary> list(const Manager& m) {
    auto got = m.List(base::Context::background());
    EXPECT_TRUE(got) << got.error().message();
    std::map<std::string, Summary> out;
    if (got) {
      for (auto& s : *got) out[s.id] = s;
    }
    return out;
  }
  // Lists until a listing runs no git. A status run rewrites the index while a file's time is
  // too close to the index's to be trusted (within the same second), so on a fast machine a few
  // runs right after an edit each change the index; once that second has passed they stop.
  void settle(const Manager& m) {
    for (int i = 0; i < 40; ++i) {
      list(m);
      if (calls().empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the listing still runs git with nothing changed";
  }
  // Every git process of a listing was a status run, and there were between `least` and `most`.
  void expectStatusRuns(size_t least, size_t most) {
    auto got = calls();
    EXPECT_GE(got.size(), least);
    EXPECT_LE(got.size(), most);
    for (const auto& c : got) EXPECT_EQ(c, kStatusRun);
  }
  std::string log_;
};

TEST_F(ListingTest, OneGitProcessPerWorkspaceAndChangesShowAtOnce) {
  repo("root/app");
  git("root/app", {"worktree", "add", "-q", "-b", "side", "../side"});
  calls();
  Manager m{root_ + "/root"};

  auto l = list(m);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l["app"].branch, "main");
  EXPECT_EQ(l["side"].branch, "side");
  EXPECT_FALSE(l["app"].dirty);
  EXPECT_EQ(calls(), (std::vector<std::string>{kStatusRun, kStatusRun}));

  // The same changes made in the repository and then in its linked worktree: each shows at the
  // next call, for the workspace it was made in.
  for (const std::string id : {"app", "side"}) {
    const std::string dir = "root/" + id;
    const struct {
      const char* what;
      std::function<void()> change;
      std::function<void(const Summary&)> check;
    } steps[] = {
        {"unstaged edit in a subfolder",
         [&] {
           write(dir + "/deep/er/f.txt", "x\n");
           git(dir, {"add", "-A"});
           git(dir, {"commit", "-q", "-m", "f"});
           write(dir + "/deep/er/f.txt", "y\n");
         },
         [](const Summary& s) { EXPECT_TRUE(s.dirty); }},
        {"commit",
         [&] {
           git(dir, {"commit", "-q", "-am", "g"});
         },
         [](const Summary& s) { EXPECT_FALSE(s.dirty); }},
        {"untracked file", [&] { write(dir + "/new.txt", "n\n"); },
         [](const Summary& s) { EXPECT_TRUE(s.dirty); }},
        {"branch switch",
         [&] {
           git(dir, {"checkout", "-q", "-b", id + "-next"});
         },
         [&](const Summary& s) { EXPECT_EQ(s.branch, id + "-next"); }},
        {"new origin URL",
         [&] {
           if (gitTry(dir, {"remote", "get-url", "origin"})) {
             git(dir, {"remote", "set-url", "origin", "https://example.com/" + id + ".git"});
           } else {
             git(dir, {"remote", "add", "origin", "https://u:pw@example.com/" + id + ".git"});
           }
         },
         [&](const Summary& s) {
           EXPECT_EQ(s.upstream, id == "app" ? "https://u@example.com/app.git"
                                             : "https://example.com/side.git");
         }},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(id + ": " + step.what);
      step.change();
      calls();
      auto now = list(m);
      ASSERT_EQ(now.size(), 2u);
      step.check(now[id]);
      // Both share the repository's config and so see the same origin.
      EXPECT_EQ(now["side"].upstream, now["app"].upstream);
      expectStatusRuns(0, 2);
      settle(m);
      auto again = list(m);
      step.check(again[id]);
      EXPECT_EQ(calls(), std::vector<std::string>{});
    }
  }
}

TEST_F(ListingTest, RepeatedListingsRunNoGitUntilSomethingChanges) {
  repo("root/app");
  write("root/app/src/deep/a.txt", "a\n");
  git("root/app", {"add", "-A"});
  git("root/app", {"commit", "-q", "-m", "a"});
  repo("root/other");
  Manager m{root_ + "/root"};
  list(m);
  expectStatusRuns(2, 2);
  settle(m);
  for (int i = 0; i < 3; ++i) {
    auto l = list(m);
    EXPECT_FALSE(l["app"].dirty);
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }

  const struct {
    const char* what;
    std::function<void()> change;
    bool dirty;
    std::string branch;
  } steps[] = {
      {"edit in a subfolder", [&] { write("root/app/src/deep/a.txt", "b\n"); }, true, "main"},
      {"new folder with a file", [&] { write("root/app/src/new/deeper/b.txt", "b\n"); }, true,
       "main"},
      {"edit in the new folder",
       [&] {
         git("root/app", {"add", "-A"});
         git("root/app", {"commit", "-q", "-m", "b"});
         settle(m);
         write("root/app/src/new/deeper/b.txt", "c\n");
       },
       true, "main"},
      {"branch switch",
       [&] {
         git("root/app", {"commit", "-q", "-am", "c"});
         git("root/app", {"checkout", "-q", "-b", "next"});
       },
       false, "next"},
      {"pack-refs",
       [&] {
         git("root/app", {"checkout", "-q", "main"});
         settle(m);
         git("root/app", {"pack-refs", "--all"});
         git("root/app", {"checkout", "-q", "next"});
       },
       false, "next"},
      {"file removed", [&] { (void)base::fs::removeAll(root_ + "/root/app/src/deep/a.txt"); }, true,
       "next"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    calls();
    auto l = list(m);
    EXPECT_EQ(l["app"].dirty, step.dirty);
    EXPECT_EQ(l["app"].branch, step.branch);
    EXPECT_FALSE(l["other"].dirty);
    settle(m);
    EXPECT_EQ(list(m)["app"].dirty, step.dirty);
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
}

TEST_F(ListingTest, TheRunnersOwnFoldersAreNeverWorkspaces) {
  repo("root/app");
  repo("root/.runs");
  repo("root/.worktrees");
  Manager m{root_ + "/root"};
  auto l = list(m);
  EXPECT_EQ(l.size(), 1u);
  EXPECT_TRUE(l.contains("app"));
}

// The listing without git answers what the listing answers, and nothing where a status is not
// yet known: before the first run, after a change, for a repository status cannot be kept for.
TEST_F(ListingTest, TheListingWithoutGitAnswersOnlyWhatItKnows) {
  Manager empty{root_ + "/none"};
  auto none = empty.ListKnown();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  repo("root/app");
  repo("root/other");
  Manager m{root_ + "/root"};
  calls();
  EXPECT_FALSE(m.ListKnown());
  settle(m);
  auto known = m.ListKnown();
  ASSERT_TRUE(known);
  EXPECT_EQ(calls(), std::vector<std::string>{});
  auto full = list(m);
  ASSERT_EQ(known->size(), full.size());
  for (const auto& s : *known) {
    EXPECT_EQ(s.branch, full[s.id].branch) << s.id;
    EXPECT_EQ(s.dirty, full[s.id].dirty) << s.id;
    EXPECT_EQ(s.path, full[s.id].path) << s.id;
  }

  write("root/app/new.txt", "x\n");
  EXPECT_FALSE(m.ListKnown());
  EXPECT_TRUE(list(m)["app"].dirty);
  settle(m);
  known = m.ListKnown();
  ASSERT_TRUE(known);
  for (const auto& s : *known) EXPECT_EQ(s.dirty, s.id == "app") << s.id;

  write("root/app/.gitmodules", "");
  git("root/app", {"add", "-A"});
  git("root/app", {"commit", "-q", "-m", "m"});
  calls();
  list(m);
  EXPECT_FALSE(m.ListKnown());
  EXPECT_EQ(calls(), std::vector<std::string>{kStatusRun});
}

// Where the repository's state is not all in folders the listing can watch, status runs every time.
TEST_F(ListingTest, AnUnwatchableRepositoryRunsStatusEveryTime) {
  repo("root/app");
  write("root/app/.gitmodules", "");
  git("root/app", {"add", "-A"});
  git("root/app", {"commit", "-q", "-m", "m"});
  Manager m{root_ + "/root"};
  calls();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(list(m)["app"].dirty);
    expectStatusRuns(1, 1);
  }
}

TEST_F(ListingTest, ARemovedWorkspaceGivesBackItsWatches) {
  repo("root/app");
  repo("root/gone");
  write("root/gone/a/b/c.txt", "c\n");
  Manager m{root_ + "/root"};
  list(m);
  const size_t both = m.statusCache->watches();
  ASSERT_GT(both, 0u);
  // Moved out of the root rather than deleted: its folders, and so its watches, live on.
  ASSERT_EQ(::rename((root_ + "/root/gone").c_str(), (root_ + "/moved").c_str()), 0);
  EXPECT_EQ(list(m).count("gone"), 0u);
  const size_t one = m.statusCache->watches();
  EXPECT_LT(one, both);
  write("moved/a/b/c.txt", "changed\n");
  list(m);
  EXPECT_EQ(m.statusCache->watches(), one);
}

// Lists until the answer can be kept, as a page polling the listing meets it; the count it is
// right at.
uint64_t keptAt(const Manager& m) {
  for (int i = 0; i < 40; ++i) {
    std::optional<uint64_t> at;
    auto got = m.List(base::Context::background(), &at);
    EXPECT_TRUE(got) << got.error().message();
    if (at && m.statusCache->changes() == *at) return *at;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the listing never became one to keep";
  return 0;
}

// Whether inotify told of a change since `at` within a few seconds, with no listing asking.
bool toldOf(const Manager& m, uint64_t at) {
  for (int i = 0; i < 500; ++i) {
    if (m.statusCache->changes() != at) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A kept listing is right until the change count moves, and every change that makes the
// listing answer otherwise moves it, on disk alone, with nobody listing.
TEST_F(ListingTest, TheKeptAnswerHoldsUntilInotifyToldOfAChange) {
  repo("root/app");
  write("root/plain/readme.txt", "not a repository yet\n");
  write("root/notes.txt", "a file\n");
  Manager m{root_ + "/root"};
  uint64_t at = keptAt(m);
  settle(m);
  at = keptAt(m);
  // Nothing the listing shows: the count stays.
  write("elsewhere/x.txt", "x\n");
  write("git.log.other", "x\n");
  write("root/plain/readme.txt", "edited\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m.statusCache->changes(), at);

  const struct {
    const char* what;
    std::function<void()> change;
    std::function<void(std::map<std::string, Summary>&)> check;
  } steps[] = {
      {"an edit", [&] { write("root/app/a.txt", "edited\n"); },
       [](auto& l) { EXPECT_TRUE(l["app"].dirty); }},
      {"a commit",
       [&] {
         git("root/app", {"commit", "-q", "-am", "e"});
       },
       [](auto& l) { EXPECT_FALSE(l["app"].dirty); }},
      {"a branch switch",
       [&] {
         git("root/app", {"checkout", "-q", "-b", "next"});
       },
       [](auto& l) { EXPECT_EQ(l["app"].branch, "next"); }},
      {"an origin",
       [&] {
         git("root/app", {"remote", "add", "origin", "https://example.com/app.git"});
       },
       [](auto& l) { EXPECT_EQ(l["app"].upstream, "https://example.com/app.git"); }},
      {"a new repository in the root", [&] { repo("root/fresh"); },
       [](auto& l) { EXPECT_TRUE(l.contains("fresh")); }},
      {"a folder of the root made a repository",
       [&] {
         git("root/plain", {"init", "-q"});
       },
       [](auto& l) { EXPECT_FALSE(l.contains("plain")); }},
      {"its first commit",
       [&] {
         git("root/plain", {"add", "-A"});
         git("root/plain", {"commit", "-q", "-m", "first"});
       },
       [](auto& l) { EXPECT_TRUE(l.contains("plain")); }},
      {"a workspace moved away",
       [&] { ASSERT_EQ(::rename((root_ + "/root/fresh").c_str(), (root_ + "/gone").c_str()), 0); },
       [](auto& l) { EXPECT_FALSE(l.contains("fresh")); }},
      {"git's own configuration",
       [&] {
         write("gitconfig",
               "[init]\n\tdefaultBranch = main\n[user]\n\tname = Tester\n\temail = "
               "tester@example.com\n[core]\n\tquotePath = false\n");
       },
       [](auto&) {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    settle(m);
    at = keptAt(m);
    step.change();
    ASSERT_TRUE(toldOf(m, at));
    auto l = list(m);
    step.check(l);
  }
}

// A repository that cannot all be watched is walked once; the refusal holds, and status runs
// every time, until its top folder tells of a change.
TEST_F(ListingTest, ARefusedRepositoryIsNotWalkedAgainUntilItsTopChanges) {
  for (int i = 0; i < 30; ++i) write("root/big/d" + std::to_string(i) + "/f.txt", "f\n");
  repo("root/big");
  Manager m{root_ + "/root"};
  m.statusCache = std::make_shared<StatusCache>(20);
  calls();
  const struct {
    const char* what;
    std::function<void()> change;
    size_t walks;
    bool dirty;
  } steps[] = {
      {"first listing", [] {}, 1, false},
      {"again", [] {}, 1, false},
      {"an edit below the top", [&] { write("root/big/d3/f.txt", "g\n"); }, 1, true},
      {"a file in the top folder", [&] { write("root/big/top.txt", "t\n"); }, 2, true},
      {"again after the walk", [] {}, 2, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    calls();
    EXPECT_EQ(list(m)["big"].dirty, step.dirty);
    EXPECT_EQ(m.statusCache->walks(), step.walks);
    expectStatusRuns(1, 1);
    std::optional<uint64_t> at;
    ASSERT_TRUE(m.List(base::Context::background(), &at));
    EXPECT_FALSE(at);
    calls();
  }
  EXPECT_LE(m.statusCache->watches(), 1u);
}

// The watch budget is one for all workspaces: two repositories that each fit it alone do not
// fit together, and the one refused is watched once the other gives its watches back.
TEST_F(ListingTest, TheWatchBudgetIsSharedByAllWorkspaces) {
  for (const char* r : {"a", "b"}) {
    for (int i = 0; i < 12; ++i)
      write("root/" + std::string(r) + "/d" + std::to_string(i) + "/f", "f\n");
    repo(std::string("root/") + r);
  }
  size_t both;
  {
    Manager all{root_ + "/root"};
    list(all);
    both = all.statusCache->watches();
  }
  Manager m{root_ + "/root"};
  const size_t budget = both * 3 / 4;
  m.statusCache = std::make_shared<StatusCache>(budget);
  auto runsOf = [&] {
    calls();
    list(m);
    return calls().size();
  };
  for (int i = 0; i < 20 && runsOf() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One watched (no run once settled), the other refused (a run every time).
  EXPECT_EQ(runsOf(), 1u);
  EXPECT_EQ(runsOf(), 1u);
  EXPECT_LE(m.statusCache->watches(), budget);
  EXPECT_GT(m.statusCache->watches(), both / 4);

  // Whichever of the two is left is watched: a refused one gets the watches given back.
  ASSERT_EQ(::rename((root_ + "/root/a").c_str(), (root_ + "/a-out").c_str()), 0);
  settle(m);
  EXPECT_EQ(runsOf(), 0u);
}

TEST(KeyLocks, TheTableKeepsOnlyKeysInUse) {
  const size_t before = lockedKeys();
  for (int i = 0; i < 1000; ++i) {
    auto held = lockKey("/work/ws-" + std::to_string(i));
    ASSERT_TRUE(held);
    EXPECT_EQ(lockedKeys(), before + 1);
  }
  EXPECT_EQ(lockedKeys(), before);
}

TEST(KeyLocks, AWaiterEndsWithItsContextOrGetsTheLock) {
  auto first = lockKey("/work/shared");
  ASSERT_TRUE(first);
  auto [ctx, cancel] = base::withCancel(base::Context());
  std::thread canceller([cancel = cancel] { cancel(); });
  auto second = lockKey("/work/shared", ctx);
  canceller.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(base::kCanceled));

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto third = lockKey("/work/shared");
    got = static_cast<bool>(third);
  });
  first->unlock();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(lockedKeys(), 0u);
}

}  // namespace
}  // namespace runner::workspace
