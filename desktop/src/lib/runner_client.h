#pragma once

// Every call of the desktop program to its runner starts here: the Bearer header and the client
// options. Header only, so that the runner bridge, which desktop_lib links, can use it too.

#include <chrono>
#include <string>

#include "base/http/client.h"
#include "base/http/http.h"

namespace desktop::lib {

inline std::string runner_bearer(const std::string& token) { return "Bearer " + token; }

inline base::http::Headers runner_auth(const std::string& token) {
  return {{"Authorization", runner_bearer(token)}};
}

// One limit for the connect and the whole call; zero: the client's connect limit and none for the
// call (event streams). Redirects are never followed: the runner sends none.
inline base::http::ClientOptions runner_client_options(std::chrono::milliseconds limit) {
  base::http::ClientOptions o;
  if (limit.count() > 0) {
    o.connectTimeout = limit;
    o.timeout = limit;
  }
  o.followRedirects = false;
  return o;
}

inline base::http::ClientRequest runner_request(std::string method, std::string url,
                                                const std::string& token) {
  base::http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = runner_auth(token);
  return req;
}

}  // namespace desktop::lib
