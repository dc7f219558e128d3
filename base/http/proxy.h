#pragma once

// A reverse proxy to a plain-HTTP target, usable as a handler. Streams bodies both ways and
// carries connection upgrades (WebSocket) by splicing the two connections.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"

namespace base::http {

struct ProxyOptions {
  Duration connectTimeout = std::chrono::seconds(10);
  // Host header sent to the target: false passes the incoming one on unchanged.
  bool setTargetHost = false;
  // Called with the outgoing headers before sending (after hop-by-hop removal and
  // X-Forwarded-For), to add or drop more.
  std::function<void(Headers&, const Request&)> modifyRequest;
  // Answers a request that could not be forwarded; default: 502 with an empty body.
  std::function<void(ResponseWriter&, Request&, const Error&)> errorHandler;
};

class ReverseProxy {
 public:
  // `target` is "http://host:port[/base]"; the base path is joined in front of request paths.
  static Result<std::shared_ptr<ReverseProxy>> create(std::string_view target,
                                                      ProxyOptions options = {});

  void serveHTTP(ResponseWriter& w, Request& r) const;
  // A handler that keeps the proxy alive.
  Handler handler() const;

  struct Impl;
  explicit ReverseProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Header fields a proxy drops: "Connection", "Keep-Alive", "Proxy-Connection",
// "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade",
// and every field that "Connection" names.
void removeHopByHop(Headers& h);

}  // namespace base::http
