// The one wrapper every route of the table passes: origin, CORS and private-network preflight,
// the token, then the method, and names in the path and query that the system can take.

#include <string>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/paths/paths.h"

namespace runner::httpapi {

using runner::paths::kNulText;

namespace {

constexpr std::string_view kBearer = "Bearer ";

// A wildcard of the matched pattern holding a NUL byte: the system calls would cut the text
// there, past every check made on the whole of it. (The query parser already drops a NUL.)
bool holdsNul(const R& r) {
  const std::string& p = r.pattern();
  for (size_t i = p.find('{'); i != std::string::npos; i = p.find('{', i + 1)) {
    size_t end = p.find('}', i);
    if (end == std::string::npos) break;
    std::string_view name(p.data() + i + 1, end - i - 1);
    if (name.ends_with("...")) name.remove_suffix(3);
    if (r.pathValue(name).find('\0') != std::string::npos) return true;
  }
  return false;
}

// A name in the path or the query that is not UTF-8: a file or folder made from it would be
// shown as another name, which no client could give back.
bool holdsNonText(const R& r) {
  if (!base::validUtf8(r.path())) return true;
  for (const auto& [key, value] : r.query().entries()) {
    if (!base::validUtf8(key) || !base::validUtf8(value)) return true;
  }
  return false;
}

std::string_view trimOneSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool Server::originAllowed(std::string_view origin) const {
  return origin.empty() || allowedOrigins_.find(origin) != allowedOrigins_.end();
}

bool Server::authorized(const R& r) const {
  // A non-empty query token alone decides, so a wrong one is refused whatever the header says.
  std::string q = r.queryValue("token");
  if (!q.empty()) return base::constantTimeEqual(q, token_);
  // As sent: the HTTP layer trims blanks around values, and a token followed by one is wrong.
  auto auth = r.headerAsSent("Authorization");
  if (!auth || auth->size() < kBearer.size() || auth->substr(0, kBearer.size()) != kBearer) {
    return false;
  }
  return base::constantTimeEqual(auth->substr(kBearer.size()), token_);
}

base::http::Handler Server::wrap(Methods methods, bool open) const {
  return [this, methods = std::move(methods), open](W& w, R& r) {
    auto raw = r.headers().find("Origin");
    std::string_view origin = trimOneSlash(raw ? *raw : std::string_view());
    if (!originAllowed(origin)) {
      writeErr(w, 403, "origin_forbidden", "browser origin is not allowed");
      return;
    }
    auto& h = w.header();
    if (!origin.empty()) {
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Access-Control-Allow-Credentials", "true");
      h.add("Vary", "Origin");
    } else {
      h.set("Access-Control-Allow-Origin", "*");
    }
    h.set("Access-Control-Allow-Headers", "Authorization, Content-Type, If-None-Match");
    h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    if (r.method() == "OPTIONS") {
      h.set("Access-Control-Allow-Private-Network", "true");
      w.writeHeader(204);
      return;
    }
    if (!open && !authorized(r)) {
      writeErr(w, 401, "unauthorized", "missing or invalid token");
      return;
    }
    for (const auto& row : methods) {
      if (row.method == r.method()) {
        if (holdsNul(r)) return writeErr(w, 400, "bad_request", std::string(kNulText));
        if (holdsNonText(r)) return writeErr(w, 400, "bad_request", std::string(kNotUtf8Text));
        row.handler(w, r);
        return;
      }
    }
    writeErr(w, 405, "method_not_allowed", r.method() + " is not supported on this route");
  };
}

ServerOption WithAllowedOrigins(std::vector<std::string> origins) {
  return [origins = std::move(origins)](ServiceSet& s) {
    std::set<std::string, std::less<>> set;
    for (const auto& o : origins) {
      std::string_view v = trimOneSlash(o);
      v = base::trimView(v);
      if (!v.empty()) set.emplace(v);
    }
    s.allowedOrigins = std::move(set);
  };
}

}  // namespace runner::httpapi
