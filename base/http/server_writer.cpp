// The answer to one request: status line, headers and body framing (a length, chunks or the
// connection's end), gathered in one buffer and written to the socket with the server's write
// time-outs. An upgrade takes the socket over from here.

#include <fmt/format.h>
#include <sys/uio.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "base/http/server_internal.h"
#include "base/http/stream_internal.h"

namespace base::http::detail {

using namespace std::string_view_literals;

namespace {

// Answers are gathered up to this size before they go out in one write.
constexpr size_t kWriteBuffer = 16 * 1024;
// Unread request bodies up to this size are discarded so the connection can be kept alive.
constexpr uint64_t kMaxDrain = 256 * 1024;

std::string_view sniffContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' ||
                             head[i] == '\n' || head[i] == '\f')) {
    ++i;
  }
  std::string_view t = head.substr(i);
  auto startsFold = [&](std::string_view p) { return hasPrefixFold(t, p); };
  if (startsFold("<!DOCTYPE HTML") || startsFold("<HTML") || startsFold("<HEAD") ||
      startsFold("<BODY") || startsFold("<SCRIPT") || startsFold("<P") || startsFold("<H1") ||
      startsFold("<DIV") || startsFold("<TABLE") || startsFold("<BR") || startsFold("<!--")) {
    return "text/html; charset=utf-8";
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (t.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (data.starts_with("PK\x03\x04")) return "application/zip";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// A field whose name or value holds CR, LF or NUL would end the head early or split it in two,
// letting a value reach the client as fields or a body of its own.
bool splitsTheHead(std::string_view name, std::string_view value) {
  auto breaks = [](std::string_view t) {
    // Eight bytes at a time: only a word holding a byte below 14 is looked at closely.
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= t.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      if (((w - ones * 14) & ~w & highs) == 0) continue;
      for (size_t k = i; k < i + 8; ++k) {
        char c = t[k];
        if (c == '\r' || c == '\n' || c == '\0') return true;
      }
    }
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '\r' || c == '\n' || c == '\0') return true;
    }
    return false;
  };
  return name.empty() || breaks(name) || breaks(value);
}

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Enough for the request's and the answer's sets; a set that grew large is not kept.
constexpr size_t kKeptHeaderSets = 3;
constexpr size_t kKeptHeaderBytes = 2048;

thread_local std::vector<Headers> keptHeaders;

// An answer's head and its body; a buffer that grew past a write's size is not kept.
constexpr size_t kKeptBuffers = 2;
thread_local std::vector<std::string> keptBuffers;

}  // namespace

Headers takeHeaders() {
  if (keptHeaders.empty()) return {};
  Headers h = std::move(keptHeaders.back());
  keptHeaders.pop_back();
  return h;
}

void giveHeaders(Headers&& h) {
  size_t held = h.heldBytes();
  if (held == 0 || held > kKeptHeaderBytes || keptHeaders.size() >= kKeptHeaderSets) return;
  if (keptHeaders.capacity() == 0) keptHeaders.reserve(kKeptHeaderSets);
  h.clear();
  keptHeaders.push_back(std::move(h));
}

std::string takeBuffer() {
  if (keptBuffers.empty()) return {};
  std::string s = std::move(keptBuffers.back());
  keptBuffers.pop_back();
  return s;
}

void giveBuffer(std::string&& s) {
  if (s.capacity() <= 15 || s.capacity() > kWriteBuffer + 512 ||
      keptBuffers.size() >= kKeptBuffers) {
    return;
  }
  if (keptBuffers.capacity() == 0) keptBuffers.reserve(kKeptBuffers);
  s.clear();
  keptBuffers.push_back(std::move(s));
}

void ConnWriter::writeHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  // Taken whole rather than copied: what the handler sets from here on is not sent anyway.
  sent_ = std::move(header_);
  header_.clear();
  bool refused = false;
  for (const auto& [k, v] : sent_) refused = refused || splitsTheHead(k, v);
  if (refused) {
    Headers kept;
    for (const auto& [k, v] : sent_) {
      if (splitsTheHead(k, v)) {
        std::fprintf(stderr, "http: header %s refused: its name or value holds CR, LF or NUL\n",
                     quote(k).c_str());
        continue;
      }
      kept.add(k, v);
    }
    sent_ = std::move(kept);
  }
  noBody_ = headOnly_ || status == 204 || status == 304 || (status >= 100 && status < 200);
  if (auto cl = sent_.find("Content-Length")) {
    int64_t v = 0;
    bool ok = !cl->empty();
    for (char c : *cl) {
      if (c < '0' || c > '9' || v > (int64_t{1} << 50)) {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (ok) {
      declared_ = v;
    } else {
      sent_.del("Content-Length");
    }
  }
}

Status ConnWriter::write(std::string_view data) {
  if (hijacked_) return fail(Error(kHijacked));
  if (broken_) return fail(Error(kConnectionGone));
  if (status_ == 0) writeHeader(200);
  if (data.empty()) return {};
  if (noBody_) {
    written_ += static_cast<int64_t>(data.size());
    return {};
  }
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    return fail(Error(kContentLength));
  }
  written_ += static_cast<int64_t>(data.size());
  if (quick_) {
    // Small by the route's promise; sent whole once the handler returns.
    out_.append(data);
    return {};
  }
  if (!committed_) {
    if (out_.size() + data.size() <= kWriteBuffer) {
      out_.append(data);
      return {};
    }
    commit(false);
  }
  return writeFramed(data);
}

Status ConnWriter::flush() {
  if (hijacked_) return fail(Error(kHijacked));
  if (broken_) return fail(Error(kConnectionGone));
  if (status_ == 0) writeHeader(200);
  if (quick_) return {};
  // A handler that streams holds its connection for long.
  HandlerPool::leave();
  if (!committed_) commit(false);
  return sendOut();
}

bool ConnWriter::offload() {
  if (!quick_ || status_ != 0 || hijacked_) return false;
  offloaded_ = true;
  return true;
}

Result<RawConn> ConnWriter::hijack() {
  if (hijacked_) return fail(Error(kHijacked));
  if (quick_) return fail(Error(kNotSupported));
  if (committed_) {
    if (auto s = sendOut(); !s) return fail(s.error());
  }
  hijacked_ = true;
  // An upgraded connection may live for hours: its handler gets a thread of its own.
  HandlerPool::leave();
  takeOver();
  auto data = inbuf_.data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  inbuf_.consume(inbuf_.size());
  return RawConn(fd_, std::move(buffered), req_.remoteAddr());
}

Result<std::shared_ptr<Stream>> ConnWriter::detach() {
  if (hijacked_) return fail(Error(kHijacked));
  if (quick_) return fail(Error(kNotSupported));
  if (broken_) return fail(Error(kConnectionGone));
  if (status_ == 0) writeHeader(200);
  if (!committed_) commit(false);
  // The head and what was buffered go out first, from the stream's own thread; the handler
  // returns soon, so it keeps its place in the pool.
  std::string pending = std::move(out_);
  out_.clear();
  hijacked_ = true;
  takeOver();
  return openStream({UniqueFd(fd_), std::move(pending), chunked_, noBody_, srv_.opt.writeTimeout},
                    *this);
}

void ConnWriter::takeOver() {
  srv_.watcher.unwatch(connId_, fd_);
  (void)conn_.sd.release();
  std::lock_guard lk(srv_.mu);
  conn_.fd = -1;
  conn_.state = Server::Impl::Conn::hijacked;
  srv_.cv.notify_all();
}

std::function<void()> ConnWriter::keepUpgraded(std::function<void()> closeNow) {
  {
    std::lock_guard lk(srv_.mu);
    conn_.upgradeOpen = true;
    conn_.closeUpgrade = std::move(closeNow);
  }
  return [weak = srv_.weak_from_this(), id = connId_] {
    if (auto s = weak.lock()) s->upgradeEnded(id);
  };
}

void ConnWriter::finish() {
  if (hijacked_ || broken_) return;
  if (status_ == 0) writeHeader(200);
  if (!committed_) {
    commit(true);
  } else if (chunked_) {
    out_ += "0\r\n\r\n";
  }
  if (!quick_) (void)sendOut();
  if (declared_ >= 0 && !noBody_ && written_ < declared_) closeAfter_ = true;
}

void ConnWriter::commit(bool final) {
  committed_ = true;
  std::string body = std::move(out_);
  out_ = takeBuffer();
  std::string& h = out_;
  h.reserve(256 + body.size() + sent_.size() * 48);
  struct GiveBack {
    std::string& s;
    ~GiveBack() { giveBuffer(std::move(s)); }
  } giveBack{body};
  std::string_view text = statusText(status_);
  h += "HTTP/1.1 "sv;
  appendNumber(h, static_cast<uint64_t>(status_));
  if (text.empty()) {
    h += " status code "sv;
    appendNumber(h, static_cast<uint64_t>(status_));
  } else {
    h += ' ';
    h += text;
  }
  h += "\r\n"sv;

  auto connection = sent_.find("Connection");
  bool wantClose = !parser_.get().keep_alive() || srv_.shuttingDown.load() ||
                   (connection && headerHasToken(*connection, "close"));
  if (!parser_.is_done()) {
    auto left = parser_.content_length_remaining();
    if (!left || *left > kMaxDrain) wantClose = true;
  }
  // The framing fields are the writer's: a declared length is kept only where it holds, and a
  // length the writer knows is added after the handler's fields.
  bool dropLength = false;
  std::optional<uint64_t> length;
  if (noBody_) {
    dropLength = status_ == 204 || (status_ >= 100 && status_ < 200);
    if (headOnly_ && declared_ < 0 && final && written_ > 0) {
      length = static_cast<uint64_t>(written_);
    }
  } else if (declared_ < 0) {
    if (final) {
      length = body.size();
      declared_ = static_cast<int64_t>(body.size());
    } else if (req_.version() >= 11) {
      chunked_ = true;
    } else {
      wantClose = true;
    }
  }
  bool hasType = false, hasDate = false, lengthSeen = false;
  for (const auto& [k, v] : sent_) {
    // Told apart by length first: most names are none of these.
    switch (k.size()) {
      case 10:
      case 17:
        if (equalFold(k, "Connection"sv) || equalFold(k, "Transfer-Encoding"sv)) continue;
        break;
      case 14:
        if (equalFold(k, "Content-Length"sv)) {
          // One length only: a second could tell the client another.
          if (dropLength || length || lengthSeen) continue;
          lengthSeen = true;
        }
        break;
      case 12:
        hasType = hasType || equalFold(k, "Content-Type"sv);
        break;
      case 4:
        hasDate = hasDate || equalFold(k, "Date"sv);
        break;
      default:
        break;
    }
    h += k;
    h += ": "sv;
    h += v;
    h += "\r\n"sv;
  }
  if (length) {
    h += "Content-Length: "sv;
    appendNumber(h, *length);
    h += "\r\n"sv;
  }
  if (!hasType && !noBody_ && !body.empty()) {
    h += "Content-Type: "sv;
    h += sniffContentType(body);
    h += "\r\n"sv;
  }
  if (!hasDate) {
    h += "Date: "sv;
    h += detail::httpDate();
    h += "\r\n"sv;
  }
  if (chunked_) h += "Transfer-Encoding: chunked\r\n"sv;
  if (wantClose) {
    h += "Connection: close\r\n"sv;
    closeAfter_ = true;
  } else if (req_.version() < 11) {
    h += "Connection: keep-alive\r\n"sv;
  } else if (connection) {
    h += "Connection: "sv;
    h += *connection;
    h += "\r\n"sv;
  }
  h += "\r\n"sv;
  if (!body.empty()) appendFramed(body);
}

void ConnWriter::appendFramed(std::string_view data) {
  if (chunked_) {
    out_ += fmt::format("{:x}\r\n", data.size());
    out_ += data;
    out_ += "\r\n";
  } else {
    out_ += data;
  }
}

Status ConnWriter::writeFramed(std::string_view data) {
  if (data.size() >= kWriteBuffer) {
    // Large pieces go straight from the caller's memory.
    std::string sizeLine = chunked_ ? fmt::format("{:x}\r\n", data.size()) : std::string();
    iovec iov[4] = {{out_.data(), out_.size()},
                    {sizeLine.data(), sizeLine.size()},
                    {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>("\r\n"), chunked_ ? size_t{2} : size_t{0}}};
    auto s = detail::sendAll(fd_, std::span<iovec>(iov, 4), deadline_, srv_.opt.writeTimeout);
    out_.clear();
    if (!s) broken_ = true;
    return s;
  }
  appendFramed(data);
  if (out_.size() >= kWriteBuffer) return sendOut();
  return {};
}

Status ConnWriter::sendOut() {
  if (out_.empty()) return {};
  auto s = detail::sendAll(fd_, out_, deadline_, srv_.opt.writeTimeout);
  out_.clear();
  if (!s) broken_ = true;
  return s;
}

}  // namespace base::http::detail
