#pragma once

// The Asio side shared by this folder's .cpp files only (WebSocket, proxy splicing): a few
// process-wide io_contexts of one thread each. Never included outside base/http.

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/http/watch.h"

namespace base::http::detail {

// One of the contexts, taken in turn: what is made on it runs on that context's one thread.
boost::asio::io_context& ioContext();
// The context whose thread runs the watch's steps.
boost::asio::io_context& contextOf(const Watch::Impl& impl);

// A descriptor registered once with the reactor of its context, edge-triggered, until it closes.
// Asio's own descriptors re-register at every wait, and read once more after every read that
// emptied them, to find nothing. Here a read which did not fill its room, made on the reactor's
// news of readiness without news of a hang-up, has taken all there was: the next read waits for
// the reactor's next news without trying first. (A socket is registered for news of its peer's
// end too, which otherwise comes as plain readiness; where that fails it keeps the second read.)
// Made anywhere before its first operation; used and closed on its context's one thread, where
// every operation completes, after the call that started it has returned, never inside it. At
// most one operation of each kind (read or wait, write) at a time.
class EdgeFd {
 public:
  // Takes the descriptor and makes it non-blocking; closes it when it cannot be registered.
  static std::unique_ptr<EdgeFd> open(boost::asio::io_context& io, int fd,
                                      boost::system::error_code& ec);
  ~EdgeFd();
  EdgeFd(const EdgeFd&) = delete;
  EdgeFd& operator=(const EdgeFd&) = delete;

  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }

  // Reads into the buffers once something is there: `fn(ec, n)`, eof at the end. The buffers
  // and the iovecs stay the caller's until then.
  template <class Fn>
  void read(const iovec* iov, int count, Fn fn) {
    start(Reactor::read_op, new IoOp<Fn>(this, true, iov, count, std::move(fn)));
  }
  // Reads up to `max` bytes (at most kScratch) into a string of their own: the bytes wait in a
  // scratch buffer of the thread only while the read runs. A first read that brings kGatherFrom
  // bytes or more goes on until the descriptor is empty or `max` is reached, so that a program
  // that writes fast costs a wake-up per batch rather than per piece. `fn(ec, std::string&&)`.
  template <class Fn>
  void readString(size_t max, Fn fn) {
    start(Reactor::read_op, new StringOp<Fn>(this, max, std::move(fn)));
  }
  // Writes what of the buffers the descriptor takes once it takes some: `fn(ec, n)`.
  template <class Fn>
  void write(const iovec* iov, int count, Fn fn) {
    start(Reactor::write_op, new IoOp<Fn>(this, false, iov, count, std::move(fn)));
  }
  // Waits until the descriptor is readable: `fn(ec, 0)`.
  template <class Fn>
  void wait(Fn fn) {
    start(Reactor::read_op, new WaitOp<Fn>(this, std::move(fn)));
  }
  // What the descriptor takes now of the buffers, without waiting: -1 with errno on failure.
  ssize_t writeNow(const iovec* iov, int count) const {
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(iov);
    m.msg_iovlen = static_cast<size_t>(count);
    return socket_ ? ::sendmsg(fd_, &m, MSG_NOSIGNAL) : ::writev(fd_, iov, count);
  }
  // Pending operations end with operation_aborted.
  void cancel();
  // Deregisters and closes; pending operations end with operation_aborted.
  void close();
  // Only the sending half of a socket: pending operations go on.
  void shutdownSend() const {
    if (fd_ >= 0 && socket_) ::shutdown(fd_, SHUT_WR);
  }

  static constexpr size_t kScratch = 64 * 1024;
  // A string read that brings at least this much goes on reading (see StringOp); less, an echo
  // or a prompt, ends at once.
  static constexpr size_t kGatherFrom = 64;

 private:
  using Reactor = boost::asio::detail::reactor;
  using Op = boost::asio::detail::reactor_op;
  using Status = Op::status;

  EdgeFd(Reactor& reactor, int fd, bool socket)
      : reactor_(reactor), fd_(fd), socket_(socket), endShows_(!socket) {}
  void start(int kind, Op* op);
  // The events of the reactor's latest news of this descriptor.
  uint32_t lastEvents() const;

  // What a read of `want` bytes that gave `got` tells the reactor: `done_and_exhausted` when the
  // descriptor is known to be empty, so that the next read waits for news first.
  Status afterRead(Op& op, ssize_t got, size_t want) const {
    Status st = transferred(op, got, want);
    if (st != Op::done || got <= 0 || static_cast<size_t>(got) >= want) return st;
    if (!endShows_ || starting_) return st;
    // News of readiness taken before the hang-up came: the hang-up brings news of its own.
    constexpr uint32_t hangUp = EPOLLHUP | EPOLLERR | EPOLLRDHUP;
    return (lastEvents() & hangUp) == 0 ? Op::done_and_exhausted : st;
  }
  // A write that did not take everything has filled the descriptor: the next one waits.
  static Status afterWrite(Op& op, ssize_t got, size_t want) {
    Status st = transferred(op, got, want);
    return st == Op::done && got >= 0 && static_cast<size_t>(got) < want ? Op::done_and_exhausted
                                                                         : st;
  }
  static Status transferred(Op& op, ssize_t got, size_t want) {
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Op::not_done;
      op.ec_ = boost::system::error_code(errno, boost::system::system_category());
      return Op::done;
    }
    op.bytes_transferred_ = static_cast<size_t>(got);
    if (got == 0 && want > 0) op.ec_ = boost::asio::error::eof;
    return Op::done;
  }
  static char* scratch();
  static ssize_t readSome(int fd, char* buf, size_t n) {
    ssize_t got;
    do {
      got = ::read(fd, buf, n);
    } while (got < 0 && errno == EINTR);
    return got;
  }

  // The callable runs once, on completion; a context that ends first only destroys the
  // operation.
  template <class Self>
  static void completeOp(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, size_t) {
    std::unique_ptr<Self> op(static_cast<Self*>(base));
    if (owner == nullptr) return;
    op->finish();
  }

  template <class Fn>
  struct IoOp : Op {
    IoOp(const EdgeFd* e, bool reading, const iovec* iov, int count, Fn fn)
        : Op(boost::system::error_code(), &IoOp::perform, &EdgeFd::completeOp<IoOp>),
          e(e),
          reading(reading),
          iov(iov),
          count(count),
          fn(std::move(fn)) {
      for (int i = 0; i < count; ++i) want += iov[i].iov_len;
    }
    static Status perform(Op* base) {
      auto* o = static_cast<IoOp*>(base);
      ssize_t got;
      do {
        got = o->reading ? ::readv(o->e->fd_, o->iov, o->count) : o->e->writeNow(o->iov, o->count);
      } while (got < 0 && errno == EINTR);
      return o->reading ? o->e->afterRead(*o, got, o->want) : afterWrite(*o, got, o->want);
    }
    void finish() { fn(ec_, bytes_transferred_); }
    const EdgeFd* e;
    bool reading;
    const iovec* iov;
    int count;
    size_t want = 0;
    Fn fn;
  };

  template <class Fn>
  struct StringOp : Op {
    StringOp(const EdgeFd* e, size_t max, Fn fn)
        : Op(boost::system::error_code(), &StringOp::perform, &EdgeFd::completeOp<StringOp>),
          e(e),
          max(max < kScratch ? max : kScratch),
          fn(std::move(fn)) {}
    static Status perform(Op* base) {
      auto* o = static_cast<StringOp*>(base);
      char* buf = scratch();
      ssize_t got = readSome(o->e->fd_, buf, o->max);
      Status st = o->e->afterRead(*o, got, o->max);
      if (got <= 0) return st;
      size_t have = static_cast<size_t>(got);
      if (have >= kGatherFrom) {
        // This much most likely comes from a program still writing: the rest of the batch is
        // taken as it comes, up to the read that finds nothing, which proves the descriptor
        // empty. An end or an error after some bytes shows on the next read.
        while (have < o->max) {
          ssize_t more = readSome(o->e->fd_, buf + have, o->max - have);
          if (more > 0) {
            have += static_cast<size_t>(more);
            continue;
          }
          const bool empty = more < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
          st = empty ? Op::done_and_exhausted : Op::done;
          break;
        }
        if (have == o->max) st = Op::done;
        o->bytes_transferred_ = have;
      }
      o->data.assign(buf, have);
      return st;
    }
    void finish() { fn(ec_, std::move(data)); }
    const EdgeFd* e;
    size_t max;
    std::string data;
    Fn fn;
  };

  template <class Fn>
  struct WaitOp : Op {
    WaitOp(const EdgeFd* e, Fn fn)
        : Op(boost::system::error_code(), &WaitOp::perform, &EdgeFd::completeOp<WaitOp>),
          e(e),
          fn(std::move(fn)) {}
    // At the start the reactor asks only when readiness may have come unseen; later, only once
    // it has news.
    static Status perform(Op* base) {
      auto* o = static_cast<WaitOp*>(base);
      if (!o->e->starting_) return Op::done;
      pollfd p{o->e->fd_, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0 ? Op::done : Op::not_done;
    }
    void finish() { fn(ec_, size_t{0}); }
    const EdgeFd* e;
    Fn fn;
  };

  Reactor& reactor_;
  Reactor::per_descriptor_data data_ = nullptr;
  int fd_;
  const bool socket_;
  bool endShows_;          // the end of the other side comes with news of its own (see open())
  bool starting_ = false;  // inside start(): an operation tried before any news
};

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
