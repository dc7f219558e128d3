#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct ContextState;
}

// Removes an on-cancel callback when destroyed or released: a callback not yet started never
// runs afterwards, and one running on another thread at that moment is waited for, so a callback
// may safely capture `this`. Releasing from inside the callback itself does not wait.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> s, uint64_t id)
      : s_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept
      : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { release(); }
  void release();

 private:
  std::shared_ptr<detail::ContextState> s_;
  uint64_t id_ = 0;
};

// A cancellation signal shared by everything that works for one request or task. Copies share
// the same state. A default-made context never ends.
class Context {
 public:
  Context();
  static Context background() { return Context(); }

  bool done() const;
  // kCanceled or kDeadlineExceeded once done; an empty error before.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  void wait() const;
  // Waits until the context ends or `d` passes; true when it ended.
  bool waitFor(Duration d) const;
  bool waitUntil(Clock::time_point t) const;

  // Runs `fn` once when the context ends, on the thread that ends it (at once, on this thread,
  // when it has already ended).
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point t);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d);
// For work that no request may cancel: never ends, whatever the parent does.
Context withoutCancel(const Context& parent);

// A context that also ends at the first of the given signals. Until the returned function is
// called, further such signals are absorbed instead of ending the process; after it, their
// previous handling is back.
std::pair<Context, CancelFunc> notifySignals(const Context& parent,
                                             std::initializer_list<int> sigs);

}  // namespace base
