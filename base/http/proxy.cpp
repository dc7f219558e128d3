#include "base/http/proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/fd.h"
#include "base/http/beast_internal.h"
#include "base/http/net_internal.h"
#include "base/url.h"

namespace base::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kHopByHop[] = {"Connection",
                                          "Proxy-Connection",
                                          "Keep-Alive",
                                          "Proxy-Authenticate",
                                          "Proxy-Authorization",
                                          "Te",
                                          "Trailer",
                                          "Transfer-Encoding",
                                          "Upgrade"};

// The protocol a message asks to switch to, "" for none.
std::string upgradeType(const Headers& h) {
  if (!headerHasToken(h.get("Connection"), "upgrade")) return "";
  return h.get("Upgrade");
}

std::string clientIP(const std::string& remote) {
  if (remote.starts_with("[")) {
    size_t close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b.empty() ? "/" : b);
  bool as = a.ends_with('/'), bs = b.starts_with('/');
  if (as && bs) return std::string(a) + std::string(b.substr(1));
  if (!as && !bs) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

}  // namespace

void removeHopByHop(Headers& h) {
  for (const auto& v : h.values("Connection")) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string_view name = std::string_view(v).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!name.empty()) h.del(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (auto name : kHopByHop) h.del(name);
}

struct ReverseProxy::Impl {
  std::string host;
  std::string port;
  std::string authority;
  std::string basePath;
  std::string baseQuery;
  ProxyOptions opt;

  void fail502(ResponseWriter& w, Request& r, const Error& e) const {
    if (opt.errorHandler) {
      opt.errorHandler(w, r, e);
      return;
    }
    w.writeHeader(502);
  }

  void serve(ResponseWriter& w, Request& r) const;
};

Result<std::shared_ptr<ReverseProxy>> ReverseProxy::create(std::string_view target,
                                                           ProxyOptions options) {
  auto u = base::parseURI(target);
  if (!u) return fail(errorf("proxy target {}: {}", quote(target), u.error().message()));
  if (u->scheme() != "http") {
    return fail(errorf("proxy target {}: only http targets are supported", quote(target)));
  }
  auto impl = std::make_shared<Impl>();
  impl->host = u->hostAddress();
  if (impl->host.empty()) return fail(errorf("proxy target {}: no host", quote(target)));
  impl->port = u->hasPort() ? std::string(u->port()) : "80";
  impl->authority = std::string(u->encodedHostAndPort());
  impl->basePath = std::string(u->encodedPath());
  impl->baseQuery = std::string(u->encodedQuery());
  impl->opt = std::move(options);
  return std::make_shared<ReverseProxy>(std::move(impl));
}

void ReverseProxy::serveHTTP(ResponseWriter& w, Request& r) const { impl_->serve(w, r); }

Handler ReverseProxy::handler() const {
  auto impl = impl_;
  return [impl](ResponseWriter& w, Request& r) { impl->serve(w, r); };
}

void ReverseProxy::Impl::serve(ResponseWriter& w, Request& r) const {
  const Context& ctx = r.context();
  Headers out = r.headers();
  std::string upType = upgradeType(out);
  removeHopByHop(out);
  if (!upType.empty()) {
    out.set("Connection", "Upgrade");
    out.set("Upgrade", upType);
  } else {
    out.set("Connection", "close");
  }
  std::string ip = clientIP(r.remoteAddr());
  if (!ip.empty()) {
    auto prior = r.headers().values("X-Forwarded-For");
    std::string joined;
    for (const auto& p : prior) joined += p + ", ";
    out.set("X-Forwarded-For", joined + ip);
  }
  out.set("Host", opt.setTargetHost || r.host().empty() ? authority : r.host());
  bool chunkedUp = r.contentLength() < 0;
  out.del("Content-Length");
  if (r.contentLength() > 0) out.set("Content-Length", std::to_string(r.contentLength()));
  if (chunkedUp) out.set("Transfer-Encoding", "chunked");
  if (opt.modifyRequest) opt.modifyRequest(out, r);

  std::string target = joinPath(basePath, r.rawPath());
  std::string query = baseQuery.empty() || r.rawQuery().empty() ? baseQuery + r.rawQuery()
                                                                : baseQuery + "&" + r.rawQuery();
  if (!query.empty()) target += "?" + query;

  auto dialed = detail::dialTcp(host, port, Clock::now() + opt.connectTimeout, ctx);
  if (!dialed) {
    fail502(w, r, dialed.error());
    return;
  }
  UniqueFd guard = std::move(*dialed);
  const int fd = guard.get();
  // A client that goes away ends the exchange with the target too.
  auto reg = ctx.onCancel([fd] { ::shutdown(fd, SHUT_RDWR); });

  std::string head = fmt::format("{} {} HTTP/1.1\r\n", r.method(), target);
  for (const auto& [k, v] : out) {
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  head += "\r\n";
  if (auto s = detail::sendAll(fd, head, std::nullopt); !s) {
    fail502(w, r, s.error());
    return;
  }
  if (r.contentLength() != 0 && upType.empty()) {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = r.read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        fail502(w, r, wrap(n.error(), "read request body"));
        return;
      }
      Status s;
      if (*n == 0) {
        if (chunkedUp) s = detail::sendAll(fd, "0\r\n\r\n", std::nullopt);
        if (!s) {
          fail502(w, r, s.error());
          return;
        }
        break;
      }
      if (chunkedUp) {
        std::string line = fmt::format("{:x}\r\n", *n);
        iovec iov[3] = {
            {line.data(), line.size()}, {buf.data(), *n}, {const_cast<char*>("\r\n"), 2}};
        s = detail::sendAll(fd, std::span<iovec>(iov, 3), std::nullopt);
      } else {
        s = detail::sendAll(fd, std::string_view(buf.data(), *n), std::nullopt);
      }
      if (!s) {
        fail502(w, r, s.error());
        return;
      }
    }
  }

  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(1u << 20);
  parser.body_limit(boost::none);
  if (r.method() == "HEAD") parser.skip(true);
  beast::flat_buffer inbuf;
  detail::FdStream stream{fd, std::nullopt};
  error_code ec;
  bhttp::read_header(stream, inbuf, parser, ec);
  if (ec) {
    fail502(w, r, ctx.done() ? ctx.err() : errorf("read response: {}", ec.message()));
    return;
  }
  auto& res = parser.get();
  int status = static_cast<int>(res.result_int());
  Headers resHeaders;
  for (const auto& f : res) {
    resHeaders.add(std::string_view(f.name_string().data(), f.name_string().size()),
                   std::string_view(f.value().data(), f.value().size()));
  }

  if (status == 101) {
    std::string resUp = upgradeType(resHeaders);
    if (upType.empty() || !equalFold(resUp, upType)) {
      fail502(w, r,
              errorf("backend tried to switch protocol {} when {} was requested", quote(resUp),
                     quote(upType)));
      return;
    }
    removeHopByHop(resHeaders);
    std::string h = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& [k, v] : resHeaders) h += k + ": " + v + "\r\n";
    h += "Connection: Upgrade\r\nUpgrade: " + resUp + "\r\n\r\n";
    auto raw = w.hijack();
    if (!raw) {
      fail502(w, r, raw.error());
      return;
    }
    // Bytes the target sent right after its answer go to the client after the head.
    auto rest = inbuf.data();
    h.append(static_cast<const char*>(rest.data()), rest.size());
    (void)detail::splice(raw->fd(), fd, std::move(h), std::move(raw->buffered()), ctx);
    return;
  }

  removeHopByHop(resHeaders);
  bool knownLength = parser.content_length().has_value();
  auto& wh = w.header();
  for (const auto& [k, v] : resHeaders) wh.add(k, v);
  if (!knownLength) wh.del("Content-Length");
  w.writeHeader(status);
  bool stream_ = !knownLength;
  if (stream_) (void)w.flush();
  std::string buf(64 * 1024, '\0');
  while (!parser.is_done()) {
    res.body().data = buf.data();
    res.body().size = buf.size();
    bhttp::read_some(stream, inbuf, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = buf.size() - res.body().size;
    if (n > 0) {
      if (!w.write(std::string_view(buf.data(), n))) return;
      if (stream_ && !w.flush()) return;
    }
    if (ec) {
      // The answer was cut short: drop the client's connection so it cannot look complete.
      (void)w.hijack();
      return;
    }
  }
}

}  // namespace base::http
