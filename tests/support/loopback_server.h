#pragma once

// What every loopback stand-in of a hosted service starts with: a server on a free port of
// 127.0.0.1, serving on a thread of its own until it is closed.

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/http/server.h"

namespace testsupport {

class LoopbackServer {
 public:
  // Throws std::runtime_error, prefixed with `what`, when no port can be had.
  LoopbackServer(const std::string& what, base::http::Handler handler) {
    auto l = base::http::Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(what + ": " + l.error().message());
    address_ = l->address();
    port_ = l->port();
    server_ = std::make_unique<base::http::Server>(std::move(handler));
    thread_ = std::thread(
        [s = server_.get(), l = std::move(*l)]() mutable { (void)s->serve(std::move(l)); });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { close(); }

  // Stops serving and waits for the requests in flight. A stand-in calls it first in its own
  // destructor, before the members its handler uses are gone.
  void close() {
    if (!server_) return;
    server_->close();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  // "127.0.0.1:port".
  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  std::string address_;
  int port_ = 0;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

}  // namespace testsupport
