#pragma once

// An outbound HTTP(S) client, also over a Unix-domain socket. Connections are kept alive and
// reused across requests of one Client.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"

namespace base::http {

// The answer was larger than the allowed size.
inline const ErrorKind kResponseTooLarge{"http: response body too large"};

struct ClientOptions {
  Duration connectTimeout = std::chrono::seconds(10);
  // The whole exchange; zero for none (the context may still end it).
  Duration timeout{0};
  // A PEM file of trusted CAs in place of the system's.
  std::string caFile;
  // Connects to this Unix-domain socket whatever host the URL names (as for "http://docker/...").
  std::string unixSocket;
  // Largest answer body kept by send(); larger ones fail with kResponseTooLarge.
  size_t maxResponseBytes = 64u << 20;
  bool followRedirects = false;
  std::string userAgent;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, the body is pulled from here as it is sent instead of taken from `body`, so a large
  // file never sits in memory: `bodySize` bytes in all. Each call fills at most `n` bytes of `buf`
  // and gives how many it filled (0 before the end is an error); an error ends the transfer and is
  // returned as is.
  std::function<Result<size_t>(char* buf, size_t n)> bodySource;
  int64_t bodySize = 0;
  // Overrides the client's total time-out when not zero.
  Duration timeout{0};
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// True when credentials may be sent to this base address: https, or plain http to a loopback
// host (localhost, 127.x.x.x, [::1]). The host is read as the client itself will read it, and a
// host holding a backslash, blank or "%" is refused.
bool credentialsMayGo(std::string_view url);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Any status is a result; failures to connect,
  // time-outs (kind kTimeout), the context's end (its kind) and oversize answers are errors.
  // Error texts name the method and the URL without its query or credentials.
  Result<ClientResponse> send(const Context& ctx, const ClientRequest& req) const;

  // Like send, but hands the body over in pieces as it arrives; `onHead` (optional) sees the
  // status and headers first. The returned response has an empty body. An error returned by a
  // callback stops the transfer and is returned as is.
  using HeadFn = std::function<Status(const ClientResponse&)>;
  using ChunkFn = std::function<Status(std::string_view)>;
  Result<ClientResponse> stream(const Context& ctx, const ClientRequest& req,
                                const ChunkFn& onChunk, const HeadFn& onHead = {}) const;

  // Shorthands.
  Result<ClientResponse> get(const Context& ctx, std::string url, Headers headers = {}) const;
  Result<ClientResponse> post(const Context& ctx, std::string url, std::string body,
                              Headers headers = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Impl;
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
