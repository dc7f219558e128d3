#pragma once

// The Asio side shared by this folder's .cpp files only (WebSocket, proxy splicing): a few
// process-wide io_contexts of one thread each. Never included outside base/http.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/http/watch.h"

namespace base::http::detail {

// One of the contexts, taken in turn: what is made on it runs on that context's one thread.
boost::asio::io_context& ioContext();
// The context whose thread runs the watch's steps.
boost::asio::io_context& contextOf(const Watch::Impl& impl);

// A blocking hand-off of one asynchronous completion to the waiting thread.
class Completion {
 public:
  void complete(boost::system::error_code ec, size_t n = 0) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      done_ = true;
      ec_ = ec;
      n_ = n;
    }
    cv_.notify_all();
  }
  // Waits until completed, the context ends or the deadline passes; false when not completed.
  bool wait(const Context& ctx, std::optional<Clock::time_point> deadline = std::nullopt) {
    auto reg = ctx.onCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    auto ready = [&] { return done_ || ctx.done(); };
    if (deadline) {
      cv_.wait_until(lk, *deadline, ready);
    } else {
      cv_.wait(lk, ready);
    }
    return done_;
  }
  bool done() const {
    std::lock_guard lk(mu_);
    return done_;
  }
  boost::system::error_code ec() const {
    std::lock_guard lk(mu_);
    return ec_;
  }
  size_t bytes() const {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  boost::system::error_code ec_;
  size_t n_ = 0;
};

}  // namespace base::http::detail
