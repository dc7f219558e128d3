#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

// What a full queue does with a new item.
enum class Overflow {
  kDropNewest,  // the new item is refused
  kDropOldest,  // the oldest queued item makes room for it
};

// A bounded queue between producers and consumers. A producer is never blocked: when the queue
// is full an item is dropped by the policy. Consumers block until an item, the close or the end of
// their context. Items queued before `close()` are still handed out; after them, pops give
// kClosed.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity, Overflow policy = Overflow::kDropNewest)
      : capacity_(capacity == 0 ? 1 : capacity), policy_(policy) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the item was not queued: the queue is closed, or full under kDropNewest. Under
  // kDropOldest a full queue drops its oldest item and takes this one.
  bool tryPush(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        ++dropped_;
        if (policy_ == Overflow::kDropNewest) return false;
        items_.pop_front();
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Wakes every waiting consumer; later pushes are refused.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The next item; kClosed once closed and empty; the context's error when it ends first.
  Result<T> pop(const Context& ctx) { return popUntil(ctx, std::nullopt); }

  // As pop, with kTimeout when nothing came within `d`.
  Result<T> popFor(Duration d, const Context& ctx = Context()) {
    return popUntil(ctx, Clock::now() + d);
  }

  std::optional<T> tryPop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  // Items dropped because the queue was full, by either policy.
  size_t dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Consumers blocked in a pop now.
  size_t waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  Result<T> popUntil(const Context& ctx, std::optional<Clock::time_point> until) {
    // Registered before the lock is taken: the callback takes the lock itself, and releasing the
    // registration waits for a running callback, so it must not happen under the lock either.
    bool ctxEnded = false;
    CancelRegistration reg = ctx.onCancel([this, &ctxEnded] {
      {
        std::lock_guard lk(mu_);
        ctxEnded = true;
      }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    auto ready = [&] { return !items_.empty() || closed_ || ctxEnded; };
    ++waiting_;
    if (until) {
      cv_.wait_until(lk, *until, ready);
    } else {
      cv_.wait(lk, ready);
    }
    --waiting_;
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      return item;
    }
    if (closed_) return fail(Error(kClosed));
    if (ctxEnded) {
      lk.unlock();
      return fail(ctx.err());
    }
    return fail(Error(kTimeout));
  }

  const size_t capacity_;
  const Overflow policy_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t dropped_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace base
