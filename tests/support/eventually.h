#pragma once

// Polls a condition that another thread makes true, for at most ten seconds. For states that
// offer no hook to wait on; a test that can wait on a latch or hook should.

#include <chrono>
#include <thread>

namespace testsupport {

template <typename F>
bool eventually(F&& cond) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The same until `limit` has passed, for a condition that waits on real programs (a runner's
// starts and timers), which a loaded machine or the sanitizers stretch past ten seconds.
template <typename F>
bool eventually(F&& cond, std::chrono::steady_clock::duration limit) {
  using namespace std::chrono_literals;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

}  // namespace testsupport
