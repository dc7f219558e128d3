#include "base/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/context_timers.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context c;
  EXPECT_FALSE(c.done());
  EXPECT_FALSE(c.waitFor(5ms));
  EXPECT_EQ(c.err().message(), "");
}

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancelParent] = withCancel(Context());
  auto [child, cancelChild] = withCancel(parent);
  auto [grand, cancelGrand] = withCancel(child);
  cancelChild();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grand.done());
  EXPECT_TRUE(grand.err().is(kCanceled));
  cancelParent();
  EXPECT_TRUE(parent.done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [c, cancel] = withTimeout(Context(), 20ms);
  EXPECT_TRUE(c.waitFor(5s));
  EXPECT_TRUE(c.err().is(kDeadlineExceeded));
  auto [child, cc] = withTimeout(c, 1h);
  EXPECT_TRUE(child.done()) << "a child of an ended context starts ended";
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [p, cp] = withTimeout(Context(), 1s);
  auto [c, cc] = withTimeout(p, 1h);
  ASSERT_TRUE(c.deadline().has_value());
  EXPECT_EQ(*c.deadline(), *p.deadline());
}

TEST(Context, OnCancelRunsOnceAndNotAfterRelease) {
  auto [c, cancel] = withCancel(Context());
  std::atomic<int> hits{0}, released{0};
  auto r1 = c.onCancel([&] { hits++; });
  {
    auto r2 = c.onCancel([&] { released++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(released.load(), 0);
  auto late = c.onCancel([&] { hits++; });
  EXPECT_EQ(hits.load(), 2) << "a callback on an ended context runs at once";
}

TEST(Context, ReleaseWaitsForRunningCallback) {
  auto [c, cancel] = withCancel(Context());
  std::atomic<bool> started{false}, finished{false};
  auto reg = std::make_unique<CancelRegistration>(c.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread t([&] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());
  t.join();
}

// The callback queued behind a running one belongs to an owner that releases it and frees what
// it captured; under ASan a late run is a heap use-after-free.
TEST(Context, ReleasedWhileAnotherRunsNeverRuns) {
  auto [c, cancel] = withCancel(Context());
  std::latch firstRunning(1), mayFinish(1);
  std::atomic<int> lateRuns{0};
  auto first = c.onCancel([&] {
    firstRunning.count_down();
    mayFinish.wait();
  });
  auto* owned = new int(0);
  auto second = std::make_unique<CancelRegistration>(c.onCancel([owned, &lateRuns] {
    ++*owned;
    lateRuns++;
  }));
  std::thread t([&] { cancel(); });
  firstRunning.wait();
  second.reset();  // must not wait for the first callback: that one waits for us
  delete owned;
  mayFinish.count_down();
  t.join();
  EXPECT_EQ(lateRuns.load(), 0);
}

TEST(Context, CallbackMayReleaseItsOwnRegistration) {
  auto [c, cancel] = withCancel(Context());
  CancelRegistration self;
  std::atomic<int> runs{0};
  self = c.onCancel([&] {
    runs++;
    self.release();
  });
  cancel();
  EXPECT_EQ(runs.load(), 1);
}

TEST(Context, CallbackMayReleaseAPendingOne) {
  auto [c, cancel] = withCancel(Context());
  std::atomic<int> secondRuns{0};
  CancelRegistration second;
  auto first = c.onCancel([&] { second.release(); });
  second = c.onCancel([&] { secondRuns++; });
  cancel();
  EXPECT_EQ(secondRuns.load(), 0);
}

TEST(Context, WithoutCancelIgnoresParent) {
  auto [p, cancel] = withCancel(Context());
  Context d = withoutCancel(p);
  cancel();
  EXPECT_FALSE(d.done());
}

TEST(Context, SignalEndsContextAndLaterSignalsAreAbsorbed) {
  auto [c, stop] = notifySignals(Context(), {SIGUSR1});
  ::raise(SIGUSR1);
  EXPECT_TRUE(c.waitFor(5s));
  ::raise(SIGUSR1);  // would end the process under the default handling
  stop();
  struct sigaction sa {};
  sigaction(SIGUSR1, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

}  // namespace
TEST(ContextTest, ContextsCancelledBeforeTheirDeadlineLeaveNoTimerBehind) {
  const size_t before = detail::pendingDeadlines();
  std::vector<std::pair<Context, CancelFunc>> own, children;
  auto [parent, cancelParent] = withTimeout(Context::background(), std::chrono::hours(1));
  for (int i = 0; i < 100; ++i) {
    own.push_back(withTimeout(Context::background(), std::chrono::hours(1)));
    children.push_back(withTimeout(parent, std::chrono::minutes(30)));
  }
  EXPECT_GT(detail::pendingDeadlines(), before);
  for (auto& [ctx, cancel] : own) cancel();
  // The children end through their parent.
  cancelParent();
  EXPECT_LE(detail::pendingDeadlines(), before);
  for (const auto& [ctx, cancel] : children) EXPECT_TRUE(ctx.done());
}

}  // namespace base
