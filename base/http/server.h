#pragma once

// An HTTP/1.1 server. Connections are read and parsed on the shared i/o threads; handlers block
// and run on a pool of threads sized to the machine, and one that holds its request long (a
// stream, an upgrade, a slow call) leaves the pool for a thread of its own. Handlers that never
// block may be served where their request was read (ServerOptions::quick). A connection holds
// no thread and no read buffer while it waits for its next request.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"

namespace base::http {

// A bound, listening TCP socket.
class Listener {
 public:
  // Binds "host:port"; ":port" (or ":0" for a free port) listens on every interface. Errors read
  // as Go writes them: "listen tcp 127.0.0.1:7681: bind: address already in use".
  static Result<Listener> listen(std::string_view address);
  // Binds a Unix-domain socket at `path` (an old socket file there is replaced); its address
  // reads as the path.
  static Result<Listener> listenUnix(const std::string& path);

  Listener() = default;
  Listener(Listener&& o) noexcept = default;
  Listener& operator=(Listener&& o) noexcept = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "127.0.0.1:43567", "[::]:8080".
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  bool isOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close();

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::string address_;
};

// The slowest a request body may arrive, averaged over the whole body once the grace time has
// passed since the handler's first read.
inline constexpr uint64_t kMinBodyRate = 1024;  // bytes per second
inline constexpr std::chrono::seconds kMinBodyRateGrace{30};

// The default server-wide budget for request heads (ServerOptions::headBudget).
inline constexpr size_t kHeadBudget = 64u << 20;

struct ServerOptions {
  // Time allowed to read a request's head. Also the idle time-out of a kept-alive connection
  // when `idleTimeout` is zero.
  Duration readHeaderTimeout = std::chrono::seconds(10);
  Duration idleTimeout{0};
  // Longest wait for the next bytes of a request body; a read that waits longer fails with
  // kTimeout and the connection closes. Zero: no limit. Upgraded connections are not affected.
  Duration readTimeout = std::chrono::seconds(30);
  // Besides it, the whole body must keep to `minBodyRate` bytes per second on average once
  // `minBodyRateGrace` has passed since the handler's first read; else the read fails with
  // kTimeout and the connection closes, so a client dripping a byte now and then cannot hold a
  // connection for ever. Zero: no minimum.
  uint64_t minBodyRate = kMinBodyRate;
  Duration minBodyRateGrace = kMinBodyRateGrace;
  // Longest wait for the client to take more of an answer; past it the write fails with kTimeout
  // and the connection closes, so a client that stops reading cannot hold a handler for ever.
  // A handler's own write deadline applies too. Zero: no limit. Upgraded connections are not
  // affected.
  Duration writeTimeout = std::chrono::seconds(60);
  // Time allowed to read and discard what the handler left of a body before the next request
  // on the connection; when it passes the connection is closed instead.
  Duration drainTimeout = std::chrono::seconds(1);
  // Request line plus header fields; larger heads get 431, as do more than `maxHeaderFields`
  // fields and any line of the head of 64 KiB or more. A 431 closes the connection.
  size_t maxHeaderBytes = 1u << 20;
  size_t maxHeaderFields = 500;
  // Bytes of request heads held at once by the whole server while they are read and until their
  // requests are answered; a connection whose head would pass it is answered 503 and closed, so
  // many clients sending large heads cannot hold memory without bound.
  size_t headBudget = kHeadBudget;
  // Largest body the server lets through; 0 for no limit. A larger declared Content-Length is
  // answered 413 before the handler runs; a larger chunked body fails the handler's read.
  uint64_t maxBodyBytes = 0;
  // Open connections (upgraded ones included); more are answered 503 and closed.
  size_t maxConnections = 4096;
  // Parent of every request's context.
  Context baseContext;
  // Requests without a body for which it answers true (given the method and the target as
  // sent) are served on the I/O thread that read them, saving two hand-offs between threads:
  // their handler must never block (see ResponseWriter::offload). Their answer is gathered
  // whole and written without waiting; what the client does not take at once follows as it
  // reads, within `writeTimeout`.
  std::function<bool(std::string_view method, std::string_view target)> quick;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes and waits for every connection and handler thread.
  ~Server();

  // Serves on the listener until `shutdown` or `close`, then closes it. Returns kServerClosed
  // after those, another error when accepting fails.
  Status serve(Listener listener);
  // Serves on the listener from the shared I/O threads and returns at once: no thread waits in
  // accept. `shutdown` and `close` stop it and close the listener.
  Status start(Listener listener);

  // Stops accepting, closes idle connections and waits for active requests to end, within the
  // context; upgraded connections are not waited for. Returns the context's error when it ends
  // first (connections still running are left alone; call close to end them).
  Status shutdown(const Context& ctx);

  // Stops accepting and closes every connection at once; request contexts end.
  void close();

  // Open connections, upgraded ones included.
  size_t connections() const;
  // Bytes of request heads charged to the head budget now.
  size_t headBytes() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::http
