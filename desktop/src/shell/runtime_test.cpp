#include "desktop/src/shell/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>

namespace desktop::shell {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingJobsRunSideBySide) {
  Runtime rt(2, 16);
  // Eight jobs that each wait for all others: they only finish when all run at the same time.
  std::latch all(8);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    rt.spawnBlocking([&] {
      all.arrive_and_wait();
      ++done;
    });
  }
  for (int i = 0; i < 500 && done < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 8);
}

TEST(Runtime, TimersFireInOrderUnlessCancelled) {
  Runtime rt;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  auto push = [&](int n) {
    std::lock_guard lock(mu);
    order.push_back(n);
  };
  rt.after(60ms, [&] {
    push(3);
    last.set_value();
  });
  auto cancelled = rt.after(20ms, [&] { push(99); });
  rt.after(1ms, [&] { push(1); });
  EXPECT_TRUE(rt.cancel(cancelled));
  EXPECT_FALSE(rt.cancel(cancelled));
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(Runtime, ATaskThatThrowsDoesNotEndItsThread) {
  Runtime rt(1);
  rt.spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(BoundedQueue, AFullQueueDropsInsteadOfBlocking) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  base::Context ctx;
  EXPECT_EQ(q.pop(ctx), 1);
  q.close();
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_EQ(q.pop(ctx), 2);
  EXPECT_EQ(q.pop(ctx), std::nullopt);
}

TEST(BoundedQueue, PopOnAnEndedContextReturnsAtOnce) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = base::withCancel(base::Context());
  cancel();
  EXPECT_EQ(q.pop(ctx), std::nullopt);
}

TEST(BoundedQueue, PopEndsWithItsContext) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = base::withCancel(base::Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_EQ(q.pop(ctx), std::nullopt);
  t.join();
}

}  // namespace
}  // namespace desktop::shell
