#pragma once

// A request multiplexer over path patterns. A pattern is a plain path; a segment "{name}" matches
// exactly one path segment, a final "{name...}" the rest of the path (possibly empty), and a
// trailing "/" (as in "/static/") the whole subtree. The most specific pattern wins whatever the
// registration order: at each segment a literal beats "{name}", which beats a rest wildcard.
// Paths not in clean form are redirected (301) to it before matching.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"

namespace base::http {

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers a handler. An invalid pattern, or one that a registered pattern already matches
  // in exactly the same way, is a programming error: std::invalid_argument.
  // `quick` names the methods whose handler may run where the request was read (see
  // ResponseWriter::offload); it must never block there.
  void handle(std::string_view pattern, Handler handler, std::vector<std::string> quick = {});

  // Whether the request of this method and target (path and query, as sent) reaches a quick
  // handler: its path is in clean form and matches a pattern that names the method quick.
  bool quick(std::string_view method, std::string_view target) const;

  // Dispatches: redirect to the clean path, else the matched handler with its wildcard values
  // set on the request, else 404 "404 page not found".
  void serveHTTP(ResponseWriter& w, Request& r) const;

  // A handler that calls serveHTTP; the multiplexer must outlive it.
  Handler handler() const;

  struct Match {
    const Handler* handler = nullptr;
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> values;
  };
  // Matches an escaped, clean path; handler is null when nothing matches.
  Match match(std::string_view escapedPath) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

// The clean form of an escaped path: one "/" between segments, "." and ".." resolved, a leading
// "/", a trailing "/" kept when the path had one.
std::string cleanPath(std::string_view path);
// True when cleanPath would give the path back unchanged.
bool isCleanPath(std::string_view path);

}  // namespace base::http
