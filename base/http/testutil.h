#pragma once

// Helpers for this folder's tests: a server on a free loopback port and a raw socket client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "tests/support/threads.h"

namespace base::http::testing {

// A context that ends after `d`; its cancel is dropped, the deadline ends it.
inline Context within(Duration d) {
  auto [ctx, cancel] = withTimeout(Context(), d);
  (void)cancel;
  return ctx;
}

using testsupport::threadsOfThisProcess;

class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions o = {}) {
    auto l = Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    addr_ = l->address();
    port_ = l->port();
    server_ = std::make_unique<Server>(std::move(h), std::move(o));
    thread_ = std::thread(
        [this, l = std::move(*l)]() mutable { result_ = server_->serve(std::move(l)); });
  }
  ~TestServer() {
    server_->close();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  Server& server() { return *server_; }
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  std::string url(std::string_view path) const { return "http://" + addr_ + std::string(path); }
  std::string wsUrl(std::string_view path) const { return "ws://" + addr_ + std::string(path); }
  // Waits for serve() to return (after shutdown or close).
  Status join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::string addr_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status result_;
};

// A plain blocking TCP client for byte-exact exchanges.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) fd_.reset();
  }
  bool ok() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `pred(buffer)` holds, the peer closes, or `ms` pass.
  template <class Pred>
  std::string readUntil(Pred pred, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred(buf_)) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      char tmp[65536];
      ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return buf_;
  }
  std::string readAll(int ms = 5000) {
    return readUntil([](const std::string&) { return false; }, ms);
  }
  // One whole response with a Content-Length or chunked body (or none); removed from the buffer.
  std::string readResponse(int ms = 5000) {
    auto complete = [](const std::string& b) { return responseLength(b) > 0; };
    readUntil(complete, ms);
    size_t n = responseLength(buf_);
    if (n == 0) n = buf_.size();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  bool peerClosed() const { return closed_; }

  // Length of the first whole response in `b`, 0 when incomplete.
  static size_t responseLength(const std::string& b) {
    size_t end = b.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::string head = b.substr(0, end);
    std::string lower = base::lowerASCII(head);
    size_t body = end + 4;
    if (head.starts_with("HTTP/1.1 1") && !head.starts_with("HTTP/1.1 101")) return body;
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
      size_t len = std::stoul(head.substr(p + 17));
      if (lower.starts_with("head") || b.size() < body + len)
        return b.size() >= body + len ? body + len : 0;
      return body + len;
    }
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      size_t term = b.find("\r\n0\r\n\r\n", end);
      if (term == std::string::npos) {
        if (b.compare(body, 5, "0\r\n\r\n") == 0) return body + 5;
        return 0;
      }
      return term + 7;
    }
    return body;
  }

 private:
  UniqueFd fd_;
  std::string buf_;
  bool closed_ = false;
};

// A one-shot signal between threads.
class Latch {
 public:
  // Notifies under the lock: a waiter that wakes may destroy the latch as soon as it returns.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(int ms = 5000) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return open_; });
  }
  bool isOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace base::http::testing
