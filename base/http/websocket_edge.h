#pragma once

// The stream under a connection that the server upgraded (websocket_accept.cpp): its socket is
// registered once with the I/O thread's reactor (detail::EdgeFd), so that a read which emptied it
// is not followed by one that finds nothing, and it first yields the bytes the HTTP server read
// past the upgrade request (a client may send its first frames together with the request). Beside
// Beast's writes, the connection may put whole frames of its own on the socket while nothing else
// is being written: they go out in the calling step, and what the socket did not take goes out
// before anything written later. Never included outside base/http.

#include <array>
#include <functional>
#include <memory>

#include "base/http/websocket_conn.h"

namespace base::http {

class EdgeStream {
 public:
  using executor_type = Strand;

  EdgeStream(Strand strand, std::unique_ptr<detail::EdgeFd> fd, std::string prefix)
      : strand_(std::move(strand)), st_(std::make_shared<State>()) {
    st_->fd = std::move(fd);
    st_->prefix = std::move(prefix);
  }

  executor_type get_executor() noexcept { return strand_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          auto ex = net::get_associated_executor(handler, strand_);
          State& st = *st_;
          if (st.prefixAt < st.prefix.size()) {
            size_t n = net::buffer_copy(b, net::buffer(st.prefix) + st.prefixAt);
            st.prefixAt += n;
            if (st.prefixAt >= st.prefix.size()) {
              std::string().swap(st.prefix);
              st.prefixAt = 0;
            }
            // Never complete inside the initiating call.
            net::post(ex, beast::bind_front_handler(std::move(handler), error_code{}, n));
            return;
          }
          int count = fill(b, st.readIov);
          if (count == 0) {
            net::post(ex, beast::bind_front_handler(std::move(handler), error_code{}, size_t{0}));
            return;
          }
          st.fd->read(st.readIov.data(), count,
                      [h = std::move(handler), ex](error_code ec, size_t n) mutable {
                        net::dispatch(ex, beast::bind_front_handler(std::move(h), ec, n));
                      });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          auto ex = net::get_associated_executor(handler, strand_);
          auto go = [st = st_, b, ex, h = std::move(handler)]() mutable {
            int count = fill(b, st->writeIov);
            if (count == 0) {
              net::post(ex, beast::bind_front_handler(std::move(h), error_code{}, size_t{0}));
              return;
            }
            st->writing = true;
            st->fd->write(st->writeIov.data(), count,
                          [st, ex, h = std::move(h)](error_code ec, size_t n) mutable {
                            // Still writing until Beast has seen the result: a write of several
                            // parts starts its next part from there, and no frame of ours may
                            // come between.
                            net::dispatch(ex, [st, h = std::move(h), ec, n]() mutable {
                              st->writing = false;
                              std::move(h)(ec, n);
                            });
                          });
          };
          // Bytes of a frame of the connection's own are still on their way: they go first.
          if (!st_->owed.empty()) {
            st_->deferred = std::move(go);
            return;
          }
          go();
        },
        token, buffers);
  }

  // What the connection's code reaches as the lowest layer's socket.
  EdgeStream& socket() { return *this; }
  bool is_open() const { return st_->fd && st_->fd->isOpen(); }
  void shutdown(tcp::socket::shutdown_type what, error_code& ec) {
    ec = {};
    if (!is_open()) return;
    int how = what == tcp::socket::shutdown_receive ? SHUT_RD
              : what == tcp::socket::shutdown_send  ? SHUT_WR
                                                    : SHUT_RDWR;
    if (::shutdown(st_->fd->fd(), how) != 0) {
      ec = error_code(errno, boost::system::system_category());
    }
  }
  void close(error_code& ec) {
    ec = {};
    if (st_->fd) st_->fd->close();
  }

  // Nothing is being written: neither a write of Beast's nor the rest of a frame of our own.
  bool idle() const { return !st_->writing && st_->owed.empty() && is_open(); }

  enum class Sent { now, later, failed };
  // On the strand, only while idle(): the frame (head, then body) goes on the socket at once as
  // far as it takes it. `later`: the rest goes out before anything written after it, and `rest`
  // runs on the strand once it is out or has failed. `failed`: nothing was written, `ec` says why.
  Sent sendNow(std::string_view head, std::string_view body, error_code& ec,
               std::function<void(error_code)> rest) {
    std::array<iovec, 2> iov{iovec{const_cast<char*>(head.data()), head.size()},
                             iovec{const_cast<char*>(body.data()), body.size()}};
    ssize_t n;
    do {
      n = st_->fd->writeNow(iov.data(), 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = error_code(errno, boost::system::system_category());
      return Sent::failed;
    }
    size_t done = n < 0 ? 0 : static_cast<size_t>(n);
    if (done == head.size() + body.size()) return Sent::now;
    if (done < head.size()) {
      st_->owed.assign(head.substr(done));
      st_->owed.append(body);
    } else {
      st_->owed.assign(body.substr(done - head.size()));
    }
    st_->owedDone = std::move(rest);
    flushOwed(st_);
    return Sent::later;
  }

 private:
  struct State {
    std::unique_ptr<detail::EdgeFd> fd;
    std::string prefix;
    size_t prefixAt = 0;
    std::array<iovec, 16> readIov{};
    std::array<iovec, 16> writeIov{};
    bool writing = false;  // a write of Beast's is on the socket
    std::string owed;      // the rest of a frame of our own
    iovec owedIov{};
    std::function<void(error_code)> owedDone;
    std::move_only_function<void()> deferred;  // Beast's write, once `owed` is out
  };

  // The non-empty buffers of a sequence as iovecs, as many as fit.
  template <class Buffers>
  static int fill(const Buffers& b, std::array<iovec, 16>& iov) {
    int n = 0;
    for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b) && n < 16;
         ++it) {
      auto buf = *it;
      if (buf.size() == 0) continue;
      iov[static_cast<size_t>(n++)] =
          iovec{const_cast<void*>(static_cast<const void*>(buf.data())), buf.size()};
    }
    return n;
  }

  static void flushOwed(const std::shared_ptr<State>& st) {
    st->owedIov = iovec{st->owed.data(), st->owed.size()};
    st->fd->write(&st->owedIov, 1, [st](error_code ec, size_t n) {
      if (!ec) {
        st->owed.erase(0, n);
        if (!st->owed.empty()) return flushOwed(st);
      } else {
        st->owed.clear();
      }
      auto done = std::move(st->owedDone);
      st->owedDone = nullptr;
      auto next = std::move(st->deferred);
      st->deferred = nullptr;
      // Beast's write first: what `done` starts next must queue behind it.
      if (next) next();
      if (done) done(ec);
    });
  }

  template <class Handler>
  friend void async_teardown(beast::role_type role, EdgeStream& s, Handler&& handler) {
    auto ex = net::get_associated_executor(handler, s.strand_);
    if (role == beast::role_type::server) s.st_->fd->shutdownSend();
    drain(s.st_, ex, std::forward<Handler>(handler));
  }

  friend void beast_close_socket(EdgeStream& s) {
    error_code ignored;
    s.close(ignored);
  }

  friend void teardown(beast::role_type, EdgeStream& s, error_code& ec) {
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  // As Beast's own teardown of a socket: one read of what the peer still sends (once it sends
  // something, or ends), then the close.
  template <class Ex, class Handler>
  static void drain(const std::shared_ptr<State>& st, Ex ex, Handler handler) {
    auto buf = std::make_shared<std::array<char, 2048>>();
    st->readIov[0] = iovec{buf->data(), buf->size()};
    st->fd->read(st->readIov.data(), 1,
                 [st, ex, buf, h = std::move(handler)](error_code ec, size_t) mutable {
                   if (ec == net::error::eof) ec = {};
                   st->fd->close();
                   net::dispatch(ex, beast::bind_front_handler(std::move(h), ec));
                 });
  }

  Strand strand_;
  std::shared_ptr<State> st_;
};

}  // namespace base::http
