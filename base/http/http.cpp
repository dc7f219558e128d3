#include "base/http/http.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/hex.h"
#include "base/strings.h"
#include "base/url.h"

namespace base::http {

namespace {

// Besides letters and digits, a query value keeps the unreserved marks. A path also keeps the
// reserved characters that may stand in it, but not "?" (it would start the query) nor ! ' ( ) *,
// which peers escape; one segment also escapes "/" and the ";" and "," that mark segment
// parameters.
constexpr std::string_view kQueryKeeps = "-_.~";
constexpr std::string_view kPathKeeps = "-_.~$&+:=@/;,";
constexpr std::string_view kSegmentKeeps = "-_.~$&+:=@";

// An in-memory body.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace

bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = trimView(value.substr(0, comma), " \t");
    if (equalFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string Headers::get(std::string_view name) const {
  auto v = find(name);
  return v ? std::string(*v) : std::string();
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [k, v] : *this) {
    if (equalFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : *this) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const { return find(name).has_value(); }

void Headers::set(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < n_; ++i) {
    if (equalFold(entries_[i].first, name)) {
      entries_[i].second.clear();
      entries_[i].second.append(value);
      dropFrom(i + 1, name);
      return;
    }
  }
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (n_ < entries_.size()) {
    // clear and append: cheaper than assign, which allows for overlap.
    entries_[n_].first.clear();
    entries_[n_].first.append(name);
    entries_[n_].second.clear();
    entries_[n_].second.append(value);
    ++n_;
    return;
  }
  // Room for a usual head at once rather than growing through it.
  if (entries_.capacity() == 0) entries_.reserve(8);
  entries_.emplace_back(std::string(name), std::string(value));
  n_ = entries_.size();
}

void Headers::del(std::string_view name) { dropFrom(0, name); }

void Headers::dropFrom(size_t from, std::string_view name) {
  size_t out = from;
  for (size_t i = from; i < n_; ++i) {
    if (equalFold(entries_[i].first, name)) continue;
    // Swapped, not moved: the dropped field's storage stays for a later add.
    if (out != i) std::swap(entries_[out], entries_[i]);
    ++out;
  }
  n_ = out;
}

size_t Headers::heldBytes() const {
  size_t n = entries_.capacity() * sizeof(Entry);
  for (const auto& [k, v] : entries_) n += k.capacity() + v.capacity();
  return n;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

Result<std::string> unescape(std::string_view s, bool plusAsSpace) {
  if (s.find('%') == std::string_view::npos &&
      (!plusAsSpace || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return fail(errorf("invalid URL escape {}", quote(s.substr(i))));
      }
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return fail(errorf("invalid URL escape {}", quote(s.substr(i, 3))));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) { return percentEncode(s, kQueryKeeps, true); }

std::string pathEscape(std::string_view s) {
  // The asterisk-form target ("OPTIONS * HTTP/1.1") is not a path and stays as it is.
  if (s == "*") return "*";
  return percentEncode(s, kPathKeeps);
}

std::string segmentEscape(std::string_view s) { return percentEncode(s, kSegmentKeeps); }

Query Query::parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Go refuses ";" as a separator and skips such pairs.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    q.entries_.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

std::string Query::get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string> Query::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Query::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.first == name; });
}

void Query::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

std::string Query::encode() const {
  std::string out;
  for (const auto& [k, v] : entries_) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k);
    out.push_back('=');
    out += queryEscape(v);
  }
  return out;
}

Request::Request(std::string method, std::string_view target, Headers headers, std::string body)
    : Request(std::move(method), target, std::move(headers), std::make_unique<StringBody>(body),
              static_cast<int64_t>(body.size())) {}

Request::Request(std::string method, std::string_view target, Headers headers,
                 std::unique_ptr<BodySource> body, int64_t contentLength)
    : method_(std::move(method)),
      target_(target),
      headers_(std::move(headers)),
      body_(std::move(body)),
      contentLength_(contentLength) {
  std::string_view t = target;
  if (size_t scheme = t.starts_with("/") ? std::string_view::npos : t.find("://");
      scheme != std::string_view::npos) {
    // An absolute target: its authority stands in for the Host header.
    std::string_view rest = t.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    host_ = std::string(rest.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else {
    host_ = headers_.get("Host");
  }
  size_t q = t.find('?');
  rawPath_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  if (rawPath_.empty() && !t.starts_with("*")) rawPath_ = "/";
  auto decoded = unescape(rawPath_);
  path_ = decoded ? std::move(*decoded) : rawPath_;
  if (contentLength_ == 0) bodyDone_ = true;
}

Request::~Request() = default;

const Context& Request::context() const {
  if (ctx_) return *ctx_;
  static const Context never;
  return never;
}

const Query& Request::query() const {
  if (!query_) query_ = Query::parse(rawQuery_);
  return *query_;
}

std::optional<std::string_view> Request::headerAsSent(std::string_view name) const {
  if (head_.empty()) return headers_.find(name);
  std::string_view h = head_;
  auto blank = [&](size_t i) { return i < h.size() && (h[i] == ' ' || h[i] == '\t'); };
  // Field lines follow the start line; the server has read a well-formed head.
  for (size_t pos = h.find("\r\n"); pos != std::string_view::npos;) {
    pos += 2;
    size_t end = h.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    size_t colon = h.find(':', pos);
    if (!blank(pos) && colon < end && equalFold(h.substr(pos, colon - pos), name)) {
      size_t v = colon + 1;
      while (blank(v)) ++v;
      // A line that starts with a blank continues the field.
      while (blank(end + 2)) {
        size_t next = h.find("\r\n", end + 2);
        if (next == std::string_view::npos) break;
        end = next;
      }
      return h.substr(v, end - v);
    }
    pos = end;
  }
  return std::nullopt;
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

void Request::setPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

Result<size_t> Request::read(std::span<char> buf) {
  if (bodyDone_ || !body_ || buf.empty()) return size_t{0};
  auto n = body_->read(buf);
  if (n && *n == 0) bodyDone_ = true;
  return n;
}

Result<std::string> Request::readBody(size_t limit) {
  std::string out;
  if (contentLength_ > 0) {
    if (static_cast<uint64_t>(contentLength_) > limit) {
      return fail(Error(kBodyTooLarge));
    }
    out.reserve(static_cast<size_t>(contentLength_));
  }
  char buf[16384];
  for (;;) {
    auto n = read(std::span<char>(buf, sizeof buf));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (out.size() + *n > limit) return fail(Error(kBodyTooLarge));
    out.append(buf, *n);
  }
  return out;
}

void RawConn::close() { fd_.reset(); }

void error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.write(body);
}

void notFound(ResponseWriter& w, Request&) { error(w, "404 page not found", 404); }

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  std::string location(url);
  bool hasScheme = url.find("://") != std::string_view::npos;
  if (!hasScheme && !url.starts_with("/")) {
    // Relative to the request's folder, as browsers resolve it.
    std::string base = r.rawPath();
    base.erase(base.rfind('/') + 1);
    location = base + location;
  }
  Headers& h = w.header();
  h.set("Location", location);
  bool getOrHead = r.method() == "GET" || r.method() == "HEAD";
  if (getOrHead) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (getOrHead) {
    (void)w.write("<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) +
                  "</a>.\n\n");
  }
}

}  // namespace base::http
