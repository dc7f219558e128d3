#include "runner/internal/workspace/room_worktrees.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "base/fs.h"
#include "runner/internal/gitops/worktree.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/git_fixture_test.h"

namespace runner::httpapi {

using runner::gitops::branchExists;
using runner::workspace::roomBranch;
using runner::workspace::roomWorktreePath;
using runner::workspace::safeSegment;

namespace {

TEST(SafeSegment, CleansEveryCharacterOnItsOwn) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"fix login #12", "fix-login--12"},
      {"Ünïcödé", "-n-c-d-"},
      {"日本語", "---"},
      {"", "unnamed"},
      {"a_b-C9", "a_b-C9"},
      {"../x", "---x"},
      {"bad\xff\xfe", "bad--"},
      {" ", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeSegment(c.in), c.want) << c.in;
  EXPECT_EQ(roomBranch("fix login #12", "claude"), "fh/room/fix-login--12/claude");
  EXPECT_EQ(roomWorktreePath("/r", "app", "t", ""), "/r/.worktrees/app/room/t/unnamed");
}

class RoomWorktrees : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo(m_->Root + "/app");
  }
  base::Context ctx_;

  // Sets the folder's own times to `age` ago.
  static void age(const std::string& path, std::chrono::hours age) {
    auto t = std::chrono::system_clock::now() - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
};

TEST_F(RoomWorktrees, EnsureMakesTheWorktreeOnceAndChecksTheBranchOutAgainAfterARelease) {
  auto first = m_->EnsureRoomWorktree(ctx_, "app", "fix login #12", "claude");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->path, m_->Root + "/.worktrees/app/room/fix-login--12/claude");
  EXPECT_EQ(first->branch, "fh/room/fix-login--12/claude");
  EXPECT_TRUE(first->fresh);
  EXPECT_EQ(git(first->path, {"rev-parse", "--abbrev-ref", "HEAD"}), first->branch);
  EXPECT_EQ(
      base::json::encode(first->toJSON()),
      R"({"path":")" + first->path + R"(","branch":"fh/room/fix-login--12/claude","fresh":true})");

  auto second = m_->EnsureRoomWorktree(ctx_, "app", "fix login #12", "claude");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(second->branch, first->branch);
  EXPECT_FALSE(second->fresh);

  ASSERT_TRUE(m_->ReleaseRoomWorktree(ctx_, "app", "fix login #12", "claude", false));
  EXPECT_FALSE(base::fs::lstat(first->path));
  auto again = m_->EnsureRoomWorktree(ctx_, "app", "fix login #12", "claude");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->fresh);
}

TEST_F(RoomWorktrees, EnsureRefusesMissingNamesAndBadIds) {
  auto r = m_->EnsureRoomWorktree(ctx_, "app", "", "claude");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isInputErr(r.error()));
  EXPECT_EQ(r.error().message(), "topic and participant are required");
  r = m_->EnsureRoomWorktree(ctx_, "../app", "t", "p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isInputErr(r.error()));
  EXPECT_EQ(r.error().message(), "workspace id must match [A-Za-z0-9._-]+ (no path separators)");
  // A workspace that is no repository: git's own failure, not an input error.
  ASSERT_TRUE(base::fs::makeDirAll(m_->Root + "/plain"));
  r = m_->EnsureRoomWorktree(ctx_, "plain", "t", "p");
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::isInputErr(r.error()));
}

TEST_F(RoomWorktrees, ReleaseOfAMissingADirtyAndAForcedWorktree) {
  EXPECT_TRUE(m_->ReleaseRoomWorktree(ctx_, "app", "nobody", "here", false));
  auto wt = m_->EnsureRoomWorktree(ctx_, "app", "t", "p");
  ASSERT_TRUE(wt);
  put(wt->path + "/new.txt", "x\n");
  put(wt->path + "/README.md", "changed\n");
  auto refused = m_->ReleaseRoomWorktree(ctx_, "app", "t", "p", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::isInputErr(refused.error()));
  EXPECT_EQ(refused.error().message(),
            "2 uncommitted file(s) in this participant's worktree — commit them, or release with "
            "force");
  EXPECT_TRUE(base::fs::lstat(wt->path));
  ASSERT_TRUE(m_->ReleaseRoomWorktree(ctx_, "app", "t", "p", true));
  EXPECT_FALSE(base::fs::lstat(wt->path));
  // The branch stays for the next ensure.
  EXPECT_TRUE(branchExists(ctx_, m_->Root + "/app", "fh/room/t/p"));
}

TEST_F(RoomWorktrees, SweepRemovesOnlyCleanWorktreesIdleForLonger) {
  auto recent = m_->EnsureRoomWorktree(ctx_, "app", "t", "recent");
  auto old = m_->EnsureRoomWorktree(ctx_, "app", "t", "old");
  auto dirty = m_->EnsureRoomWorktree(ctx_, "app", "u", "dirty");
  ASSERT_TRUE(recent && old && dirty);
  put(dirty->path + "/wip.txt", "unsaved\n");
  age(recent->path, std::chrono::hours(23));
  age(old->path, std::chrono::hours(25));
  age(dirty->path, std::chrono::hours(25));

  auto n = m_->SweepAllRoomWorktrees(ctx_, std::chrono::hours(24));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(base::fs::lstat(recent->path));
  EXPECT_FALSE(base::fs::lstat(old->path));
  EXPECT_TRUE(base::fs::lstat(dirty->path));

  // A workspace without room worktrees sweeps nothing, and an id that breaks the rule fails.
  EXPECT_EQ(*m_->SweepRoomWorktrees(ctx_, "other", std::chrono::hours(24)), 0);
  EXPECT_FALSE(m_->SweepRoomWorktrees(ctx_, "..", std::chrono::hours(24)));
}

}  // namespace
}  // namespace runner::httpapi
