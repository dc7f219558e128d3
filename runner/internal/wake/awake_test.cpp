#include "runner/internal/wake/awake.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace runner::wake {
namespace {

TEST(AwakeTest, CountsHoldersNeverBelowZero) {
  struct Case {
    const char* name;
    int acquires;
    int releases;
    int want;
  };
  const Case cases[] = {
      {"fresh", 0, 0, 0},
      {"two acquires one release", 2, 1, 1},
      {"release without holders", 0, 1, 0},
      {"more releases than holders", 1, 3, 0},
  };
  for (const Case& c : cases) {
    Awake a;
    for (int i = 0; i < c.acquires; ++i) a.Acquire();
    for (int i = 0; i < c.releases; ++i) a.Release();
    EXPECT_EQ(a.holders(), c.want) << c.name;
  }
}

TEST(AwakeTest, ReleaseAfterUnderflowStillCountsNewHolders) {
  Awake a;
  a.Release();
  a.Acquire();
  EXPECT_EQ(a.holders(), 1);
  a.Release();
  EXPECT_EQ(a.holders(), 0);
}

TEST(AwakeTest, HoldersFromManyThreadsCountSafely) {
  Awake a;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&a] {
      for (int i = 0; i < 500; ++i) {
        a.Acquire();
        a.Release();
      }
      a.Acquire();
    });
  }
  threads.clear();
  EXPECT_EQ(a.holders(), 8);
}

}  // namespace
}  // namespace runner::wake
