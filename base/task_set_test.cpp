#include "base/task_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"

namespace base {
namespace {

const std::system_error kNoThreads(std::make_error_code(std::errc::resource_unavailable_try_again));

// std::jthread's constructor, except that the calls whose numbers (from 1) are in `failing` fail
// as pthread_create does when the system is out of threads.
TaskSet::ThreadMaker failingMaker(std::vector<int> failing) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls, failing](std::function<void(std::stop_token)> body) {
    int n = ++*calls;
    if (std::find(failing.begin(), failing.end(), n) != failing.end()) throw kNoThreads;
    return std::jthread(std::move(body));
  };
}

// Waits until the task's stop is requested.
void untilStopped(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

TEST(TaskSet, ThreadCreationFailureIsAnErrorAndKeepsNothing) {
  struct Case {
    std::string name;
    int running;  // tasks started before the failing one
  } cases[] = {{"empty set", 0}, {"beside running tasks", 2}};
  for (const auto& c : cases) {
    std::atomic<int> ran{0};
    TaskSet set(nullptr, failingMaker({c.running + 1}));
    for (int i = 0; i < c.running; ++i) {
      ASSERT_TRUE(set.start([&](std::stop_token stop) {
        ++ran;
        untilStopped(stop);
      }));
    }
    std::atomic<bool> failedRan{false};
    auto st = set.start([&](std::stop_token) { failedRan = true; });
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().is(kNoThread)) << c.name;
    EXPECT_EQ(st.error().message(), kNoThreads.what()) << c.name;
    EXPECT_EQ(set.size(), static_cast<size_t>(c.running)) << c.name;
    // The next thread can be made again.
    ASSERT_TRUE(set.start([&](std::stop_token) { ++ran; })) << c.name;
    set.close();
    EXPECT_FALSE(failedRan.load()) << c.name;
    EXPECT_EQ(ran.load(), c.running + 1) << c.name;
    EXPECT_EQ(set.size(), 0u) << c.name;
  }
}

TEST(TaskSet, WhateverATaskThrowsIsCaughtAndReported) {
  struct Case {
    std::string name;
    std::function<void()> body;
    std::vector<std::string> reported;
  } cases[] = {
      {"std exception", [] { throw std::runtime_error("disk on fire"); }, {"disk on fire"}},
      {"int", [] { throw 42; }, {""}},
      {"string", [] { throw std::string("not an exception"); }, {""}},
      {"nothing thrown", [] {}, {}},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> got;
    {
      TaskSet set([&](std::string_view what) {
        std::lock_guard lock(mu);
        got.emplace_back(what);
      });
      ASSERT_TRUE(set.start([&](std::stop_token) { c.body(); })) << c.name;
      // A set goes on after a failed task.
      std::atomic<bool> after{false};
      ASSERT_TRUE(set.start([&](std::stop_token) { after = true; })) << c.name;
      set.joinAll();
      EXPECT_TRUE(after.load()) << c.name;
    }
    EXPECT_EQ(got, c.reported) << c.name;
  }

  // Without a report of its own the set writes one line to standard error.
  char path[] = "/tmp/task_set_test.XXXXXX";
  UniqueFd fd(::mkstemp(path));
  ASSERT_TRUE(fd.valid());
  std::fflush(stderr);
  UniqueFd saved(::dup(2));
  ::dup2(fd.get(), 2);
  {
    TaskSet set;
    ASSERT_TRUE(set.start([](std::stop_token) { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(set.start([](std::stop_token) { throw 42; }));
  }
  std::fflush(stderr);
  ::dup2(saved.get(), 2);
  saved.reset();
  fd.reset();
  auto text = fs::readFile(path);
  ::unlink(path);
  ASSERT_TRUE(text);
  // The two tasks may end in either order.
  EXPECT_TRUE(*text == "task failed: boom\ntask failed: unknown exception\n" ||
              *text == "task failed: unknown exception\ntask failed: boom\n")
      << *text;
}

TEST(TaskSet, EndedTasksAreJoinedByTheNextStart) {
  // The thread of each task says when it is over, past the set's own bookkeeping.
  auto over = std::make_shared<std::counting_semaphore<>>(0);
  TaskSet set(nullptr, [over](std::function<void(std::stop_token)> body) {
    return std::jthread([over, body = std::move(body)](std::stop_token stop) {
      body(stop);
      over->release();
    });
  });
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(set.start([&](std::stop_token) { ++ran; }));
    EXPECT_EQ(set.size(), 1u) << "start " << i;
    over->acquire();
  }
  set.close();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(set.size(), 0u);
}

TEST(TaskSet, CloseStopsAndJoinsAllAndRefusesLaterStarts) {
  TaskSet set;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(set.start([&](std::stop_token stop) {
      untilStopped(stop);
      ++ended;
    }));
  }
  // joinAll waits also for a task started by a task, and the set stays open.
  ASSERT_TRUE(set.start([&](std::stop_token) {
    EXPECT_TRUE(set.start([&](std::stop_token stop) {
      untilStopped(stop);
      ++ended;
    }));
  }));
  set.joinAll();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_FALSE(set.closed());
  ASSERT_TRUE(set.start([&](std::stop_token stop) {
    untilStopped(stop);
    ++ended;
  }));
  set.close();
  EXPECT_EQ(ended.load(), 5);
  EXPECT_TRUE(set.closed());
  std::atomic<bool> late{false};
  auto st = set.start([&](std::stop_token) { late = true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kClosed));
  set.close();
  EXPECT_FALSE(late.load());
}

}  // namespace
}  // namespace base
