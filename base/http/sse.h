#pragma once

// Server-Sent Events over a response writer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"
#include "base/http/stream.h"

namespace base::http {

struct SseEvent {
  std::string event;  // "event:" line, left out when empty
  std::string data;   // one "data:" line per "\n"-separated line
  std::string id;     // "id:" line, left out when empty
  std::optional<int> retryMs;
};

class SseWriter {
 public:
  // Sets Content-Type "text/event-stream", Cache-Control "no-cache" and
  // X-Content-Type-Options "nosniff" unless the handler already set them.
  explicit SseWriter(ResponseWriter& w);

  // Writes status 200 and the headers, and flushes them.
  Status start();
  // One event, flushed.
  Status send(const SseEvent& e);
  Status send(std::string_view event, std::string_view data);
  // ": text" — a comment, used as a keep-alive; flushed.
  Status comment(std::string_view text);

 private:
  ResponseWriter& w_;
};

// The wire form of one event, ending with the blank line.
std::string formatSseEvent(const SseEvent& e);
std::string formatSseEvent(std::string_view event, std::string_view data);

// Sets the headers SseWriter sets and opens the answer as a stream (stream.h).
std::shared_ptr<Stream> openSse(ResponseWriter& w, Request& r);

}  // namespace base::http
