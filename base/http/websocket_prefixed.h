#pragma once

// The stream under a connection that the server upgraded (websocket_accept.cpp). Never included
// outside base/http.

#include "base/http/websocket_conn.h"

namespace base::http {

// A stream that first yields bytes the HTTP server read past the upgrade request: a client may
// send its first frames together with the request.
template <class Next>
class Prefixed {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  Prefixed(Next next, std::string prefix) : next_(std::move(next)), prefix_(std::move(prefix)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (off_ >= prefix_.size()) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          size_t n = net::buffer_copy(b, net::buffer(prefix_) + off_);
          off_ += n;
          if (off_ >= prefix_.size()) {
            std::string().swap(prefix_);
            off_ = 0;
          }
          // Never complete inside the initiating call.
          net::post(get_executor(), beast::bind_front_handler(std::move(handler), error_code{}, n));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
  std::string prefix_;
  size_t off_ = 0;
};

template <class Next>
void teardown(beast::role_type role, Prefixed<Next>& s, error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Prefixed<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace base::http
