#include "runner/internal/localserver/host_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <utility>

#include "base/strings.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::localserver {
namespace {

// The host part of "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address is its own host.
std::string_view hostPart(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view after = hp.substr(close + 1);
    if (!after.empty() && after.front() != ':') return {};
    return hp.substr(1, close - 1);
  }
  size_t c = hp.find(':');
  if (c != std::string_view::npos && hp.find(':', c + 1) == std::string_view::npos) {
    return hp.substr(0, c);
  }
  return hp;
}

}  // namespace

bool loopbackName(std::string_view hostport) {
  std::string_view h = hostPart(hostport);
  if (h.empty()) return false;
  if (base::equalFold(h, "localhost")) return true;
  std::string s(h);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

base::http::Handler hostChecked(std::string_view listenAddr, const base::http::Mux& routes,
                                base::http::Handler next) {
  if (!loopbackName(listenAddr)) return next;
  return [&routes, next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.host().empty() || loopbackName(r.host())) {
      next(w, r);
      return;
    }
    std::string pattern = routes.match(base::http::cleanPath(r.rawPath())).pattern;
    if (pattern == "/ws" || pattern == "/" || pattern.empty()) {
      w.header().set("X-Content-Type-Options", "nosniff");
      base::http::error(w, "host_forbidden", 403);
      return;
    }
    httpapi::writeErr(w, 403, "host_forbidden", "request host is not a loopback name");
  };
}

}  // namespace runner::localserver
