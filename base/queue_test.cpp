#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, PoliciesWhenFull) {
  struct Case {
    Overflow policy;
    bool thirdAccepted;
    std::vector<int> want;
  } cases[] = {
      {Overflow::kDropNewest, false, {1, 2}},
      {Overflow::kDropOldest, true, {2, 3}},
  };
  for (const auto& c : cases) {
    BoundedQueue<int> q(2, c.policy);
    EXPECT_TRUE(q.tryPush(1));
    EXPECT_TRUE(q.tryPush(2));
    EXPECT_EQ(q.tryPush(3), c.thirdAccepted);
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_EQ(q.size(), 2u);
    std::vector<int> got;
    while (auto v = q.tryPop()) got.push_back(*v);
    EXPECT_EQ(got, c.want);
  }
}

TEST(BoundedQueue, CloseDrainsThenReportsClosed) {
  BoundedQueue<std::unique_ptr<int>> q(4);
  ASSERT_TRUE(q.tryPush(std::make_unique<int>(7)));
  q.close();
  EXPECT_FALSE(q.tryPush(std::make_unique<int>(8)));
  auto first = q.pop(Context());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 7);
  auto next = q.pop(Context());
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is(kClosed));
}

TEST(BoundedQueue, CloseWakesBlockedConsumers) {
  BoundedQueue<int> q(1);
  std::atomic<int> closedSeen{0};
  std::vector<std::jthread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      auto r = q.pop(Context());
      if (!r && r.error().is(kClosed)) ++closedSeen;
    });
  }
  while (q.waiting() < 3) std::this_thread::yield();
  q.close();
  consumers.clear();
  EXPECT_EQ(closedSeen.load(), 3);
}

TEST(BoundedQueue, ContextEndsPop) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = withCancel(Context());
  std::jthread canceller([&] {
    while (q.waiting() < 1) std::this_thread::yield();
    cancel();
  });
  auto r = q.pop(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled));

  auto [ended, stop] = withCancel(Context());
  stop();
  EXPECT_TRUE(q.pop(ended).error().is(kCanceled)) << "an ended context returns at once";
  ASSERT_TRUE(q.tryPush(1));
  EXPECT_EQ(*q.pop(ended), 1) << "a queued item is still handed out";
}

TEST(BoundedQueue, PopFor) {
  BoundedQueue<int> q(1);
  auto r = q.popFor(5ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimeout));

  std::jthread producer([&] {
    while (q.waiting() < 1) std::this_thread::yield();
    q.tryPush(42);
  });
  auto got = q.popFor(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 42);

  auto [ctx, cancel] = withCancel(Context());
  cancel();
  EXPECT_TRUE(q.popFor(10s, ctx).error().is(kCanceled));
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothingAccepted) {
  BoundedQueue<int> q(64);
  constexpr int kProducers = 4, kItems = 2000;
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::multiset<int> received;
  std::vector<std::jthread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      for (;;) {
        auto r = q.pop(Context());
        if (!r) return;
        std::lock_guard lk(mu);
        received.insert(*r);
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kItems; ++i) {
          if (q.tryPush(p * kItems + i)) ++accepted;
        }
      });
    }
  }
  q.close();
  consumers.clear();
  EXPECT_EQ(static_cast<int>(received.size()), accepted.load());
  EXPECT_EQ(static_cast<int>(q.dropped()) + accepted.load(), kProducers * kItems);
  EXPECT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size())
      << "an item was handed out twice";
}

}  // namespace
}  // namespace base
