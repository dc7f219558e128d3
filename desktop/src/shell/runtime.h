#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"

namespace desktop::shell {

// The program's asynchronous runtime: tasks on a small pool, blocking work on threads of its
// own, and timers. A task or job that throws is logged and dropped; the thread lives on.
class Runtime {
 public:
  using Fn = std::function<void()>;
  using TimerId = uint64_t;

  explicit Runtime(size_t workers = 4, size_t maxBlocking = 64);
  ~Runtime();  // cancels pending timers, finishes queued work, joins every thread
  // What the destructor does, while the runtime can still be reached: work that finishes during
  // it may schedule more, which is then dropped. Calling it again does nothing.
  void shutdown();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A short task; never blocks its caller.
  void spawn(Fn fn);
  // Work that may block for long (a request, a dialog wait). Runs at once on a free blocking
  // thread; past `maxBlocking` busy threads it waits in line.
  void spawnBlocking(Fn fn);
  // Runs `fn` as a task once `delay` has passed, unless cancelled first.
  TimerId after(std::chrono::milliseconds delay, Fn fn);
  // True when the timer was still pending.
  bool cancel(TimerId id);

 private:
  struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Fn> queue;
    std::vector<std::jthread> threads;
    size_t idle = 0;
    size_t max = 0;
    bool stopping = false;
  };
  static void work(Pool& p);
  static void push(Pool& p, Fn fn, bool grow);
  void timerLoop();

  Pool tasks_;
  Pool blocking_;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, Fn>> timers_;
  TimerId nextTimer_ = 1;
  bool timerStop_ = false;
  std::jthread timerThread_;
};

// A bounded queue between producers and one consumer: a full queue refuses the item instead of
// blocking the producer.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed: the item is dropped.
  bool tryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || q_.size() >= capacity_) return false;
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for an item; none once the queue is closed and empty or the context ends.
  std::optional<T> pop(const base::Context& ctx) {
    // Registered before the lock is taken: on an ended context the callback runs at once, here.
    auto reg = ctx.onCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.done(); });
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    return item;
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    return item;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t capacity_;
  bool closed_ = false;
};

}  // namespace desktop::shell
