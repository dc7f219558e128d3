#pragma once

// The orchestrator's task queue as lane mode speaks it: GET of the next task, POST of a task's
// result, each with the bearer credential and the organisation header.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json.h"

namespace runner::orch {

// One queued block task.
struct Task {
  std::string ID;
  // Carried, not used by the runner.
  std::string BlockID;
  // Shown in the pick-up log line only.
  std::string Side;
  // Handed unchanged to the executor; an empty object when the task has none.
  base::json::Value Payload = base::json::Value::object();
};

// Read-only once built, so several tasks may use one client at a time.
class Client {
 public:
  // Without trailing "/".
  std::string BaseURL;
  // The orchestrator credential; empty: no "Authorization" header. Never logged or shown.
  std::string Token;
  // The organisation id; empty: no "X-FH-Org-Id" header.
  std::string Org;
  std::shared_ptr<const base::http::Client> HTTP;

  // The next task, or nullopt when the queue is idle (204).
  base::Result<std::optional<Task>> Next(const base::Context& ctx) const;
  // Posts a task's result, its keys sorted at every level; only 200 counts as success.
  base::Status PostResult(const base::Context& ctx, std::string_view taskId,
                          const base::json::Value& result) const;
  // Adds the credential headers.
  void auth(base::http::Headers& headers) const;
};

// Every trailing "/" of `baseURL` is removed; without an HTTP client a default one is made.
Client New(std::string baseURL, std::string token, std::string org,
           std::shared_ptr<const base::http::Client> http = nullptr);

// ---- pieces, visible for the package's tests ----

// The text quoted in status errors: at most the first 512 bytes of the body, trimmed.
std::string readErr(std::string_view body);
// The first JSON value of `body` as a task; anything after it is ignored.
base::Result<Task> decodeTask(std::string_view body);
// `s` as one path segment: everything but letters, digits and "-", "_", "~" escaped, and "."
// escaped too where the segment would otherwise be "." or "..".
std::string escapeSegment(std::string_view s);

}  // namespace runner::orch
