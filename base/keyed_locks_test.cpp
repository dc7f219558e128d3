#include "base/keyed_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(KeyedLocks, OneHolderPerKeyAndNoKeyKeptOnceLetGo) {
  KeyedLocks locks;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          auto other = locks.lock("other-" + std::to_string(t) + "-" + std::to_string(i));
          auto hold = locks.lock("shared");
          int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          --inside;
        }
      });
    }
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedLocks, AHoldThatMovedLetsGoOnce) {
  KeyedLocks locks;
  {
    auto a = locks.lock("k");
    auto b = std::move(a);
    EXPECT_EQ(locks.size(), 1u);
  }
  EXPECT_EQ(locks.size(), 0u);
  auto again = locks.lock("k");
  EXPECT_EQ(locks.size(), 1u);
}

}  // namespace
}  // namespace base
