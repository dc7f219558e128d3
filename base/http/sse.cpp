#include "base/http/sse.h"

namespace base::http {

namespace {

// A field value ends at a line break: keep only what a single line can carry.
std::string_view oneLine(std::string_view s) {
  size_t end = s.find_first_of("\r\n");
  return end == std::string_view::npos ? s : s.substr(0, end);
}

}  // namespace

std::string formatSseEvent(const SseEvent& e) {
  std::string out;
  out.reserve(e.data.size() + e.event.size() + 32);
  if (!e.event.empty()) {
    out += "event: ";
    out += oneLine(e.event);
    out += '\n';
  }
  if (!e.id.empty()) {
    out += "id: ";
    out += oneLine(e.id);
    out += '\n';
  }
  if (e.retryMs) out += fmt::format("retry: {}\n", *e.retryMs);
  std::string_view data = e.data;
  for (;;) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

std::string formatSseEvent(std::string_view event, std::string_view data) {
  SseEvent e;
  e.event = std::string(event);
  e.data = std::string(data);
  return formatSseEvent(e);
}

SseWriter::SseWriter(ResponseWriter& w) : w_(w) {
  Headers& h = w_.header();
  if (!h.has("Content-Type")) h.set("Content-Type", "text/event-stream");
  if (!h.has("Cache-Control")) h.set("Cache-Control", "no-cache");
  if (!h.has("X-Content-Type-Options")) h.set("X-Content-Type-Options", "nosniff");
}

std::shared_ptr<Stream> openSse(ResponseWriter& w, Request& r) {
  SseWriter headers(w);
  return Stream::open(w, r);
}

Status SseWriter::start() {
  if (!w_.headerWritten()) w_.writeHeader(200);
  return w_.flush();
}

Status SseWriter::send(const SseEvent& e) {
  if (auto s = w_.write(formatSseEvent(e)); !s) return s;
  return w_.flush();
}

Status SseWriter::send(std::string_view event, std::string_view data) {
  if (auto s = w_.write(formatSseEvent(event, data)); !s) return s;
  return w_.flush();
}

Status SseWriter::comment(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    out += ": ";
    out += rest.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  out += '\n';
  if (auto s = w_.write(out); !s) return s;
  return w_.flush();
}

}  // namespace base::http
