#pragma once

// What the features' HTTP handlers share: the request and answer types, the workspace of the
// route's {id}, the file path of its {path...}, the counter of long requests, and the one answer
// of a feature that this runner does not carry.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::httpapi {

using W = base::http::ResponseWriter;
using R = base::http::Request;

// A workspace folder resolved from the route's {id}.
struct WsDir {
  std::string dir;  // links resolved
  std::string id;
};

// A file path from the route's {path...}.
struct WildcardPath {
  std::string abs;  // inside the workspace, links as the client named them
  std::string rel;  // as the client wrote it
};

// The workspace folder of the route's {id}; answers the client itself and gives nothing on
// failure, in which case the handler returns at once.
std::optional<WsDir> resolveWorkspace(W& w, R& r, const workspace::Manager& m);
// The same for a workspace id from elsewhere (a query, a body).
std::optional<WsDir> workspaceDir(W& w, const workspace::Manager& m, std::string id);

// The file path of the route's {path...} inside root; answers 400 and gives nothing when the
// path is refused.
std::optional<WildcardPath> wildcardPath(W& w, R& r, const std::string& root);

// Answers 400 "bad_request" when one of the named members of a decoded body (a string, or the
// keys of an object) holds a NUL byte, as the guard answers one in a route's wildcard: true when
// answered. Handlers call it before any other check, the workspace look-up included.
bool refusedNul(W& w, const base::Result<base::json::Value>& body,
                std::initializer_list<std::string_view> named);

// The `depth` query parameter: a whole number from 1 to 2^20, else 0.
int depthParam(const base::http::Request& r);

// The handler of every method of a feature this runner does not carry: 503 with the feature's
// code and message.
base::http::Handler unavailable(std::string code, std::string message);

// The counter of long requests in progress, one term of the busy figure.
class busyMeter {
 public:
  // Adds one and returns the function that takes it off again. Only its first call counts, also
  // across copies, so a handler may run it on every way out and hand a copy to background work.
  std::function<void()> begin();
  // The counter; a value below 0 counts as 0.
  int64_t count() const;

 private:
  std::atomic<int64_t> n_{0};
};

}  // namespace runner::httpapi
