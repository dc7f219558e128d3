#pragma once

// The desktop program's one client for its runner and for the hosted endpoints that take a Bearer
// token: every such call gets its header, its client options and its request from here.

#include <chrono>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/http/http.h"

namespace desktop::runner_link {

// Whether a call follows redirects. A call with a token never does: the runner sends none, and the
// token must not travel on to another address. The web base's reachability probe, which carries
// none, follows the hosted site's.
enum class Redirects { Refuse, Follow };

inline std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

inline base::http::Headers bearer_headers(std::string_view token) {
  return {{"Authorization", bearer(token)}};
}

// One limit for the connect and the whole call; zero: the client's connect limit and none for the
// call (event streams).
inline base::http::ClientOptions client_options(std::chrono::milliseconds limit,
                                                Redirects redirects = Redirects::Refuse) {
  base::http::ClientOptions o;
  if (limit.count() > 0) {
    o.connectTimeout = limit;
    o.timeout = limit;
  }
  o.followRedirects = redirects == Redirects::Follow;
  return o;
}

inline base::http::ClientRequest bearer_request(std::string method, std::string url,
                                                std::string_view token) {
  base::http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = bearer_headers(token);
  return req;
}

}  // namespace desktop::runner_link
