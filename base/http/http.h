#pragma once

// The HTTP vocabulary shared by the server, the multiplexer, the proxy and handlers: headers,
// requests, the response writer and the handler type. No Beast or Asio type appears here.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/strings.h"

namespace base::http {

// Kinds of failure that callers match on.
inline const ErrorKind kServerClosed{"http: Server closed"};
inline const ErrorKind kBodyTooLarge{"http: request body too large"};
inline const ErrorKind kConnectionGone{"http: connection closed by peer"};
inline const ErrorKind kHijacked{"http: connection has been hijacked"};
inline const ErrorKind kNotSupported{"http: not supported"};
inline const ErrorKind kContentLength{"http: wrote more than the declared Content-Length"};
inline const ErrorKind kBadRequest{"http: malformed request"};

// Header fields in arrival order; names compare case-insensitively and keep their spelling.
// Cleared fields keep their text's storage, so a reused set fills without allocating.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries), n_(entries_.size()) {}
  Headers(const Headers& o) : entries_(o.begin(), o.end()), n_(o.n_) {}
  Headers(Headers&& o) noexcept : entries_(std::move(o.entries_)), n_(std::exchange(o.n_, 0)) {}
  Headers& operator=(const Headers& o) {
    if (this != &o) {
      clear();
      for (const auto& [k, v] : o) add(k, v);
    }
    return *this;
  }
  Headers& operator=(Headers&& o) noexcept {
    if (this != &o) {
      entries_ = std::move(o.entries_);
      n_ = std::exchange(o.n_, 0);
      o.entries_.clear();
    }
    return *this;
  }

  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  // Like get, without copying; valid until the headers change.
  std::optional<std::string_view> find(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  std::span<const Entry> entries() const { return {entries_.data(), n_}; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const {
    return entries_.begin() + static_cast<std::ptrdiff_t>(n_);
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void clear() { n_ = 0; }
  // Bytes held for names and values, used or kept.
  size_t heldBytes() const;

 private:
  // Drops the fields of [from, n_) that `name` names, keeping the order of the rest.
  void dropFrom(size_t from, std::string_view name);

  std::vector<Entry> entries_;  // the first n_ are the fields; the rest keep storage
  size_t n_ = 0;
};

// True when the comma-separated header value holds `token` (ASCII case ignored), as in
// "Connection: keep-alive, Upgrade".
bool headerHasToken(std::string_view value, std::string_view token);

// The reason phrase of a status code ("Not Found"), "" for an unknown one.
std::string_view statusText(int status);

// "%XX" decoding; `plusAsSpace` for query components. An invalid escape is an error.
Result<std::string> unescape(std::string_view s, bool plusAsSpace = false);
// Escapes everything outside the unreserved set (for query values).
std::string queryEscape(std::string_view s);
// Escapes a path for a request target: "/" and $ & + , : ; = @ stay, "?", " ", ! ' ( ) * and
// everything else outside the unreserved set are escaped ("it's" is "it%27s"); "*" alone stays.
std::string pathEscape(std::string_view s);
// Escapes one path segment: as a path, but "/", ";" and "," are escaped too ("a+b" stays,
// "a/b" is "a%2Fb").
std::string segmentEscape(std::string_view s);

// Query parameters in order. Parsing never fails: an undecodable pair is skipped, as Go does.
class Query {
 public:
  Query() = default;
  static Query parse(std::string_view rawQuery);
  // First value of `name`, "" when absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void add(std::string name, std::string value);
  // "a=1&b=2" with keys in insertion order.
  std::string encode() const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Where a request's body comes from; the server streams it off the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `buf.size()` bytes; 0 at the end of the body.
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// An incoming request as a handler sees it.
class Request {
 public:
  // A request with an in-memory body, for tests and for requests that arrive by other roads
  // (such as a relay). `target` is a request-target: "/path?query".
  Request(std::string method, std::string_view target, Headers headers = {}, std::string body = {});
  Request(std::string method, std::string_view target, Headers headers,
          std::unique_ptr<BodySource> body, int64_t contentLength);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  const std::string& method() const { return method_; }
  // The request-target exactly as sent ("/a%2Fb?x=1").
  const std::string& target() const { return target_; }
  // The path as sent, still escaped ("/a%2Fb").
  const std::string& rawPath() const { return rawPath_; }
  // The decoded path ("/a/b"); the raw path when it cannot be decoded.
  const std::string& path() const { return path_; }
  const std::string& rawQuery() const { return rawQuery_; }
  // Parsed once, on first use.
  const Query& query() const;
  // First value of the query parameter, "" when absent.
  std::string queryValue(std::string_view name) const { return query().get(name); }

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  // First value of a header, "" when absent.
  std::string header(std::string_view name) const { return headers_.get(name); }
  // The first value of a header as it arrived: the blanks between the colon and the value are
  // dropped, blanks after it and folded continuation lines are kept, where headers() has them
  // trimmed and joined. A request not read off a socket answers the stored value.
  std::optional<std::string_view> headerAsSent(std::string_view name) const;
  // The request head exactly as read, start line to blank line; set by the server.
  void setHead(std::string head) { head_ = std::move(head); }
  std::string takeHead() { return std::move(head_); }
  // The Host header (or the authority of an absolute target).
  const std::string& host() const { return host_; }
  // "HTTP/1.1" -> 11, "HTTP/1.0" -> 10.
  int version() const { return version_; }
  void setVersion(int v) { version_ = v; }

  // The peer's "ip:port" ("[::1]:port" for IPv6); "" when not from a socket.
  const std::string& remoteAddr() const { return remoteAddr_; }
  void setRemoteAddr(std::string a) { remoteAddr_ = std::move(a); }

  // Ends when the client goes away, when the server closes, or when the handler returns.
  const Context& context() const;
  void setContext(Context ctx) { ctx_ = std::move(ctx); }

  // A wildcard value of the matched pattern ("" when there is none of that name).
  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string_view name, std::string value);
  // The pattern that matched, set by the multiplexer.
  const std::string& pattern() const { return pattern_; }
  void setPattern(std::string p) { pattern_ = std::move(p); }

  // The declared body length, -1 when unknown (chunked), 0 for none.
  int64_t contentLength() const { return contentLength_; }
  // Reads the whole remaining body; kBodyTooLarge past `limit` bytes.
  Result<std::string> readBody(size_t limit = kDefaultBodyLimit);
  // Streams the body: up to buf.size() bytes, 0 at the end.
  Result<size_t> read(std::span<char> buf);
  // True once the body has been read to its end.
  bool bodyDone() const { return bodyDone_; }

  static constexpr size_t kDefaultBodyLimit = 32u << 20;

 private:
  friend class ServerConnAccess;
  std::string method_;
  std::string target_;
  std::string rawPath_;
  std::string path_;
  std::string rawQuery_;
  mutable std::optional<Query> query_;
  Headers headers_;
  std::string head_;
  std::string host_;
  int version_ = 11;
  std::string remoteAddr_;
  // Made only when set: the server gives each request its own, and a context costs a state.
  std::optional<Context> ctx_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::string pattern_;
  std::unique_ptr<BodySource> body_;
  int64_t contentLength_ = 0;
  bool bodyDone_ = false;
};

// A connection taken over from the server (upgrade). Owns the socket; closes it when destroyed.
class RawConn {
 public:
  RawConn() = default;
  RawConn(int fd, std::string buffered, std::string remoteAddr)
      : fd_(fd), buffered_(std::move(buffered)), remoteAddr_(std::move(remoteAddr)) {}
  RawConn(RawConn&& o) noexcept = default;
  RawConn& operator=(RawConn&& o) noexcept = default;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int fd() const { return fd_.get(); }
  // Gives up ownership of the socket.
  int release() { return fd_.release(); }
  // Bytes the server had already read past the request head.
  std::string& buffered() { return buffered_; }
  const std::string& remoteAddr() const { return remoteAddr_; }
  void close();

 private:
  UniqueFd fd_;
  std::string buffered_;
  std::string remoteAddr_;
};

class Stream;

// How a handler answers. Headers set after the status has been written are not sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send.
  virtual Headers& header() = 0;
  // Sends the status line and headers (later calls are ignored). Status 200 when never called.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes. An error once the client is gone; never throws.
  virtual Status write(std::string_view data) = 0;
  // Sends what is buffered now (status and headers included): for streaming answers.
  virtual Status flush() = 0;
  // Whether flush really streams (false for a recorder that only collects).
  virtual bool canFlush() const { return true; }
  virtual bool headerWritten() const = 0;
  // The status written (or 200 once the body started without one); 0 before.
  virtual int status() const = 0;
  // Takes the connection over (for upgrades). After it the writer does nothing.
  virtual Result<RawConn> hijack() { return fail(Error(kNotSupported)); }
  // A deadline for each later write; none (the default) waits as long as the client is there.
  virtual void setWriteDeadline(std::optional<Clock::time_point>) {}
  // Lets the answer go on after the handler returns (Stream::open uses it); kNotSupported where
  // the writer cannot let its connection go.
  virtual Result<std::shared_ptr<Stream>> detach() { return fail(Error(kNotSupported)); }
  // A handler bound as quick (Mux::handle) may run on the I/O thread that read its request,
  // which must never wait. One that finds it has to (a child, a lock held long, a large file)
  // calls this before it answers anything, and returns at once when it gives true: it runs
  // again from the start on a handler thread. False where waiting is fine.
  virtual bool offload() { return false; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Answers `text` + "\n" as plain text with `status`, as Go's http.Error.
void error(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found\n".
void notFound(ResponseWriter& w, Request& r);
// A redirect to `url` (relative to the request when it has no scheme) with `status`.
void redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

}  // namespace base::http
