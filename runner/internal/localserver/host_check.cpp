#include "runner/internal/localserver/host_check.h"

#include <string>
#include <utility>

#include "base/strings.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::localserver {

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
