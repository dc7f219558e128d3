#include "runner/internal/fleet/backlog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/queue.h"

namespace runner::fleet {
namespace {

// A dispatcher of its own: Start records the request and registers a run unless told to fail.
struct FakeDispatch {
  std::mutex mu;
  std::vector<RunRequest> started;
  std::map<std::string, Run> runs;
  std::string failWith;           // Start fails with this text while it is not empty
  std::function<void()> onStart;  // called first in each Start

  BacklogDispatch dispatch(int64_t slots) {
    BacklogDispatch d;
    d.slots = slots;
    d.start = [this](const base::Context&, RunRequest req) -> base::Result<Run> {
      if (onStart) onStart();
      std::lock_guard lock(mu);
      if (!failWith.empty()) return base::fail(base::Error(failWith));
      started.push_back(req);
      Run r;
      r.id = "run-" + std::to_string(started.size());
      r.status = std::string(kRunQueued);
      runs[r.id] = r;
      return r;
    };
    d.lookup = [this](const std::string& id) -> std::pair<Run, bool> {
      std::lock_guard lock(mu);
      auto it = runs.find(id);
      if (it == runs.end()) return {Run{}, false};
      return {it->second, true};
    };
    return d;
  }
  void finish(const std::string& id, std::string status, std::string error = "") {
    std::lock_guard lock(mu);
    runs[id].status = std::move(status);
    runs[id].error = std::move(error);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return started.size();
  }
};

// Never ticks by itself: a tick is a push.
BacklogTicker never() {
  return [](const base::Context& ctx) { return !ctx.waitFor(std::chrono::hours(1)); };
}

Scope scopeOf(std::string instruction) {
  Scope s;
  s.instruction = std::move(instruction);
  return s;
}

TEST(Backlog, TheLimitLeavesTheReserveFree) {
  struct Case {
    int64_t slots, parallel, reserve;
    int64_t limit, wantParallel, wantReserve;
  } cases[] = {
      {3, 1, 1, 1, 1, 1},  {1, 1, 1, 0, 1, 1}, {3, 0, 1, 1, 1, 1},
      {3, 5, -2, 3, 5, 0}, {4, 2, 1, 2, 2, 1}, {3, 3, 1, 2, 3, 1},
  };
  for (const auto& c : cases) {
    FakeDispatch fake;
    Backlog b(fake.dispatch(c.slots), c.parallel, c.reserve, never());
    EXPECT_EQ(b.limit(), c.limit) << c.slots << " " << c.parallel << " " << c.reserve;
    BacklogState st = b.State();
    EXPECT_EQ(st.maxParallel, c.wantParallel);
    EXPECT_EQ(st.reserve, c.wantReserve);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.Add("app", "", scopeOf("tidy")));
    b.Tick(base::Context());
    EXPECT_EQ(fake.count(), static_cast<size_t>(std::max<int64_t>(c.limit, 0)));
    EXPECT_EQ(b.queuedCount(), 4 - static_cast<int64_t>(fake.count()));
  }
}

TEST(Backlog, AddChecksAndNumbersWithoutStarting) {
  FakeDispatch fake;
  Backlog b(fake.dispatch(3), 1, 1, never());
  auto blank = b.Add("app", "", scopeOf(" \t\n"));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::isInputErr(blank.error()));
  EXPECT_EQ(blank.error().message(), "scope.instruction is required");
  auto badId = b.Add("../up", "", scopeOf("tidy"));
  ASSERT_FALSE(badId);
  EXPECT_TRUE(base::isInputErr(badId.error()));
  EXPECT_EQ(badId.error().message(),
            "workspace id must match [A-Za-z0-9._-]+ (no path separators)");

  auto first = b.Add("app", "  ", scopeOf("tidy"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "bl-1");
  EXPECT_EQ(first->taskClass, "cleanup");
  EXPECT_EQ(first->status, "queued");
  EXPECT_EQ(first->createdAt, first->updatedAt);
  ASSERT_EQ(b.Add("app", "lint", scopeOf("b"))->id, "bl-2");
  ASSERT_EQ(b.Add("app", "", scopeOf("c"))->id, "bl-3");
  EXPECT_EQ(fake.count(), 0u);  // Add never starts anything
  ASSERT_TRUE(b.Remove("bl-2"));
  EXPECT_EQ(b.Add("app", "", scopeOf("d"))->id, "bl-4");
  BacklogState st = b.State();
  ASSERT_EQ(st.items.size(), 3u);
  EXPECT_EQ(st.items[0].id, "bl-1");
  EXPECT_EQ(st.items[1].id, "bl-3");
  EXPECT_EQ(st.items[2].id, "bl-4");

  auto unknown = b.Remove("bl-9");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::isInputErr(unknown.error()));
  EXPECT_EQ(unknown.error().message(), "backlog item not found");
  b.Tick(base::Context());
  auto running = b.Remove("bl-1");
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(), "only queued items can be removed; cancel the run instead");

  ASSERT_EQ(fake.count(), 1u);
  const RunRequest& req = fake.started[0];
  EXPECT_EQ(base::json::encode(req.toJSON()),
            R"({"repoId":"app","scope":{"instruction":"tidy"},"isolation":"worktree",)"
            R"("driver":"auto","route":{"mode":"auto","intent":{"latency":"background"}},)"
            R"("branch":"","taskId":"","variantOf":""})");
}

TEST(Backlog, AFailingStartHoldsTheHeadOfTheLineUntilOneSucceeds) {
  FakeDispatch fake;
  Backlog b(fake.dispatch(5), 2, 1, never());
  ASSERT_TRUE(b.Add("app", "", scopeOf("first")));
  ASSERT_TRUE(b.Add("app", "", scopeOf("second")));
  fake.failWith = "no eligible provider connection";
  b.Tick(base::Context());
  BacklogState st = b.State();
  EXPECT_EQ(st.items[0].status, "queued");
  EXPECT_EQ(st.items[0].hold, "no eligible provider connection");
  EXPECT_EQ(st.items[1].hold, "");  // never tried while the first keeps failing
  EXPECT_EQ(base::json::encode(st.items[0].toJSON()).find("\"runId\""), std::string::npos);

  fake.failWith.clear();
  b.Tick(base::Context());
  st = b.State();
  EXPECT_EQ(st.items[0].status, "running");
  EXPECT_EQ(st.items[0].runId, "run-1");
  EXPECT_EQ(st.items[0].hold, "");
  EXPECT_EQ(st.items[1].status, "running");
  EXPECT_EQ(st.items[1].runId, "run-2");
}

TEST(Backlog, ItemsFollowTheirRunsAndPauseOnlyStopsStarts) {
  FakeDispatch fake;
  Backlog b(fake.dispatch(4), 3, 1, never());
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(b.Add("app", "", scopeOf(s)));
  b.Tick(base::Context());
  ASSERT_EQ(fake.count(), 3u);
  ASSERT_TRUE(b.Add("app", "", scopeOf("d")));

  b.setPaused(true);
  fake.finish("run-1", "failed", "exit status 3");
  fake.finish("run-2", "cancelled", "cancelled by user");
  fake.finish("run-3", "running");
  b.Tick(base::Context());
  BacklogState st = b.State();
  EXPECT_TRUE(st.paused);
  EXPECT_EQ(st.items[0].status, "failed");
  EXPECT_EQ(st.items[0].error, "exit status 3");
  EXPECT_EQ(st.items[1].status, "cancelled");
  EXPECT_EQ(st.items[1].error, "");
  EXPECT_EQ(st.items[2].status, "running");
  EXPECT_EQ(st.items[3].status, "queued");
  EXPECT_EQ(fake.count(), 3u);

  b.setPaused(false);
  fake.finish("run-3", "succeeded");
  b.Tick(base::Context());
  st = b.State();
  EXPECT_EQ(st.items[2].status, "succeeded");
  EXPECT_EQ(st.items[3].status, "running");
  EXPECT_EQ(st.items[3].runId, "run-4");
  EXPECT_EQ(b.queuedCount(), 0);

  // A run the registry no longer knows leaves its item running.
  {
    std::lock_guard lock(fake.mu);
    fake.runs.erase("run-4");
  }
  b.Tick(base::Context());
  EXPECT_EQ(b.State().items[3].status, "running");
}

TEST(Backlog, AddStopsAtTheCapAndEndedItemsArePruned) {
  FakeDispatch fake;
  Backlog b(fake.dispatch(kBacklogEndedKept + 10), kBacklogEndedKept + 5, 0, never());
  for (size_t i = 0; i < kMaxBacklogQueued; ++i) {
    ASSERT_TRUE(b.Add("app", "", scopeOf("task " + std::to_string(i))));
  }
  auto refused = b.Add("app", "", scopeOf("one more"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::isInputErr(refused.error()));
  EXPECT_EQ(refused.error().message(),
            "the backlog already holds 500 queued tasks; remove some or wait for them");

  b.Tick(base::Context());
  ASSERT_EQ(fake.count(), kBacklogEndedKept + 5);
  for (size_t i = 1; i <= kBacklogEndedKept + 5; ++i)
    fake.finish("run-" + std::to_string(i), "succeeded");
  b.Tick(base::Context());
  BacklogState st = b.State();
  size_t ended = 0;
  for (const auto& item : st.items) ended += finalRunStatus(item.status) ? 1 : 0;
  EXPECT_EQ(ended, kBacklogEndedKept);
  // The five oldest went; the queued and running ones all stay.
  EXPECT_EQ(st.items.front().id, "bl-6");
  EXPECT_EQ(st.items.size(), kMaxBacklogQueued - 5);
  EXPECT_TRUE(b.Add("app", "", scopeOf("room again")));
}

TEST(Backlog, TheItemBeingStartedCannotBeRemoved) {
  FakeDispatch fake;
  Backlog b(fake.dispatch(4), 1, 0, never());
  ASSERT_TRUE(b.Add("app", "", scopeOf("a")));
  base::Status removed;
  fake.onStart = [&] { removed = b.Remove("bl-1"); };
  b.Tick(base::Context());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "only queued items can be removed; cancel the run instead");
  BacklogState st = b.State();
  ASSERT_EQ(st.items.size(), 1u);
  EXPECT_EQ(st.items[0].status, "running");
  EXPECT_EQ(st.items[0].runId, "run-1");
}

TEST(Backlog, SweepTicksOnItsTickerUntilTheContextEnds) {
  FakeDispatch fake;
  auto ticks = std::make_shared<base::BoundedQueue<int>>(4);
  auto ticked = std::make_shared<base::BoundedQueue<int>>(4);
  Backlog b(fake.dispatch(3), 1, 1, [ticks, ticked](const base::Context& ctx) {
    (void)ticked->tryPush(0);  // the previous tick is over
    return static_cast<bool>(ticks->pop(ctx));
  });
  auto [ctx, cancel] = base::withCancel(base::Context());
  std::thread sweep([&b, ctx = ctx] { b.Sweep(ctx); });
  ASSERT_TRUE(ticked->pop(base::Context()));
  ASSERT_TRUE(b.Add("app", "", scopeOf("tidy")));
  EXPECT_EQ(fake.count(), 0u);
  ASSERT_TRUE(ticks->tryPush(1));
  ASSERT_TRUE(ticked->pop(base::Context()));
  EXPECT_EQ(fake.count(), 1u);
  EXPECT_EQ(b.State().items[0].status, "running");
  cancel();
  sweep.join();
}

}  // namespace
}  // namespace runner::fleet
