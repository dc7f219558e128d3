#include "base/http/stream.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/http/io_internal.h"
#include "base/http/stream_internal.h"

namespace base::http {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// One write to the socket takes up to this much of the queue, as one chunk.
constexpr size_t kSendPiece = 64 * 1024;
// After the body's end, how long the client has to close first, so that what it sends meanwhile
// does not turn the close into a reset that could cost it the end.
constexpr auto kLinger = std::chrono::seconds(1);

}  // namespace

struct Stream::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(net::io_context& io) : strand(net::make_strand(io)), sd(strand), timer(strand) {}

  net::strand<net::io_context::executor_type> strand;
  std::atomic<bool> wakePending{false};

  // Over a socket.
  net::posix::stream_descriptor sd;
  net::steady_timer timer;
  uint64_t timerGen = 0;
  bool socket = false;
  bool chunked = false;
  bool noBody = false;
  Duration writeTimeout{0};
  std::function<void()> released;  // tells the server the connection has closed
  std::array<char, 512> scratch{};

  // Over a writer that keeps its connection.
  ResponseWriter* writer = nullptr;
  CancelRegistration clientGone;

  // On the strand only.
  std::function<void()> pump;
  std::function<void()> closed;
  std::string pending;  // goes out before the queue, unframed
  // Shared pieces go out a part at a time from where they are: a frame that many streams send is
  // held once.
  std::deque<std::shared_ptr<const std::string>> queue;
  size_t frontSent = 0;  // of queue.front()
  size_t queued = 0;
  bool sending = false;
  bool refused = false;
  bool ending = false;
  bool endSent = false;

  // Written on the strand, under mu for handOff.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool over = false;  // closed and its notice given: what handOff waits for

  void post(std::function<void()> step) {
    net::post(strand, [self = shared_from_this(), step = std::move(step)] { step(); });
  }

  void wake() {
    if (wakePending.exchange(true)) return;
    net::post(strand, [self = shared_from_this()] {
      self->wakePending = false;
      self->runPump();
    });
  }

  void runPump() {
    if (done || !pump) return;
    // The pump may close the stream, which drops the member while this copy runs.
    auto p = pump;
    p();
  }

  bool write(std::shared_ptr<const std::string> data) {
    if (done || ending) return false;
    if (writer) {
      if (!writer->write(*data) || !writer->flush()) {
        close();
        return false;
      }
      return true;
    }
    if (noBody || data->empty()) return true;
    if (queued >= kStreamQueueBytes) {
      refused = true;
      return false;
    }
    queued += data->size();
    queue.push_back(std::move(data));
    send();
    return true;
  }

  void end() {
    if (done || ending) return;
    ending = true;
    if (writer) return close();
    send();
  }

  void arm(Duration d) {
    uint64_t gen = ++timerGen;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (!ec && gen == self->timerGen) self->close();
    });
  }

  void send() {
    if (sending || done || !socket || endSent) return;
    auto out = std::make_shared<std::string>(std::move(pending));
    pending.clear();
    std::string body;
    size_t taken = 0;
    while (!queue.empty() && body.size() < kSendPiece) {
      const std::string& front = *queue.front();
      size_t n = std::min(front.size() - frontSent, kSendPiece - body.size());
      body.append(front, frontSent, n);
      taken += n;
      frontSent += n;
      if (frontSent < front.size()) break;
      queue.pop_front();
      frontSent = 0;
    }
    if (!body.empty()) {
      if (chunked) *out += fmt::format("{:x}\r\n", body.size());
      *out += body;
      if (chunked) *out += "\r\n";
    }
    if (ending && queue.empty()) {
      endSent = true;
      if (chunked && !noBody) *out += "0\r\n\r\n";
    }
    if (out->empty()) {
      if (endSent) linger();
      return;
    }
    sending = true;
    if (writeTimeout.count() > 0) arm(writeTimeout);
    writeOut(std::move(out), 0, taken);
  }

  // send(2) with MSG_NOSIGNAL rather than the descriptor's write(2): a client that has gone must
  // fail the write, not raise SIGPIPE in a program that did not ignore it.
  void writeOut(std::shared_ptr<std::string> out, size_t off, size_t taken) {
    while (off < out->size()) {
      ssize_t n = ::send(sd.native_handle(), out->data() + off, out->size() - off,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sd.async_wait(net::posix::descriptor_base::wait_write,
                      [self = shared_from_this(), out, off, taken](error_code ec) {
                        if (ec) return self->sent(ec, taken);
                        self->writeOut(out, off, taken);
                      });
        return;
      }
      error_code ec(n < 0 ? errno : EPIPE, boost::system::system_category());
      return post([self = shared_from_this(), ec, taken] { self->sent(ec, taken); });
    }
    // Later, as an asynchronous write would: sent() sends the next piece.
    post([self = shared_from_this(), taken] { self->sent(error_code(), taken); });
  }

  void sent(error_code ec, size_t taken) {
    sending = false;
    ++timerGen;
    timer.cancel();
    if (done) return;
    if (ec) return close();
    queued -= taken;
    if (refused && queued <= kStreamQueueBytes / 2) {
      refused = false;
      wake();
    }
    if (endSent) return linger();
    send();
  }

  void linger() {
    ::shutdown(sd.native_handle(), SHUT_WR);
    arm(kLinger);
  }

  // Reads only to learn that the client has gone; what it sends meanwhile is no request of ours.
  void readLoop() {
    if (done) return;
    sd.async_read_some(net::buffer(scratch), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec || n == 0) return self->close();
      self->readLoop();
    });
  }

  void close() {
    if (done) return;
    {
      std::lock_guard lk(mu);
      done = true;
    }
    ++timerGen;
    timer.cancel();
    if (socket) {
      error_code ignored;
      sd.close(ignored);
    }
    clientGone.release();
    queue.clear();
    frontSent = 0;
    pending.clear();
    queued = 0;
    auto notice = std::move(closed);
    closed = nullptr;
    pump = nullptr;
    // The feeder lets go before the server learns the connection has closed.
    if (notice) notice();
    if (auto r = std::move(released)) r();
    // A handler waiting in handOff returns once the step that closed the stream (perhaps its own
    // feeder's, still running) is over, and the notice given.
    post([this] {
      {
        std::lock_guard lk(mu);
        over = true;
      }
      cv.notify_all();
    });
  }
};

Result<std::shared_ptr<Stream>> detail::openStream(StreamSocket sock, UpgradeBooks& books) {
  auto impl = std::make_shared<Stream::Impl>(detail::ioContext());
  try {
    impl->sd.assign(sock.fd.get());
  } catch (const std::exception& e) {
    return fail(Error(fmt::format("stream: {}", e.what())));
  }
  (void)sock.fd.release();
  impl->socket = true;
  impl->pending = std::move(sock.pending);
  impl->chunked = sock.chunked;
  impl->noBody = sock.noBody;
  impl->writeTimeout = sock.writeTimeout;
  impl->released = books.keepUpgraded([weak = std::weak_ptr<Stream::Impl>(impl)] {
    if (auto i = weak.lock()) i->post([i] { i->close(); });
  });
  impl->post([i = impl.get()] {
    i->send();
    i->readLoop();
  });
  return std::make_shared<Stream>(impl);
}

std::shared_ptr<Stream> Stream::open(ResponseWriter& w, Request& r) {
  auto got = w.detach();
  if (got) return *got;
  auto impl = std::make_shared<Impl>(detail::ioContext());
  if (!got.error().is(kNotSupported)) {
    // The client is gone already: a stream that is over from the start.
    impl->done = true;
    impl->over = true;
    return std::make_shared<Stream>(impl);
  }
  impl->writer = &w;
  if (!w.headerWritten()) w.writeHeader(200);
  (void)w.flush();
  impl->clientGone = r.context().onCancel([i = impl] { i->post([i] { i->close(); }); });
  return std::make_shared<Stream>(impl);
}

Stream::Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream::~Stream() {
  // Nothing can feed it any more.
  impl_->post([i = impl_.get()] { i->close(); });
}

void Stream::start(std::function<void()> pump, std::function<void()> closed) {
  impl_->post([i = impl_.get(), pump = std::move(pump), closed = std::move(closed)]() mutable {
    if (i->done) {
      if (closed) closed();
      return;
    }
    i->pump = std::move(pump);
    i->closed = std::move(closed);
    i->runPump();
  });
}

void Stream::wake() { impl_->wake(); }

bool Stream::write(std::string data) {
  return impl_->write(std::make_shared<const std::string>(std::move(data)));
}

bool Stream::write(std::shared_ptr<const std::string> data) {
  return data ? impl_->write(std::move(data)) : true;
}

void Stream::end() { impl_->end(); }

void Stream::handOff() {
  if (impl_->socket) return;
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->over; });
}

}  // namespace base::http
