// The client side of WebSocket: the URL, the TCP connect and the plain upgrade.
#include <unistd.h>

#include "base/http/websocket_handshake.h"
#include "base/url.h"

namespace base::http {

namespace detail {

std::function<void(websocket::request_type&)> requestDecorator(const DialOptions& options) {
  Headers extra = options.headers;
  std::string offer;
  for (const auto& p : options.subprotocols) {
    if (!offer.empty()) offer += ", ";
    offer += p;
  }
  return [extra, offer](websocket::request_type& req) {
    req.erase(bhttp::field::user_agent);
    for (const auto& [k, v] : extra) req.set(k, v);
    if (!offer.empty()) req.set(bhttp::field::sec_websocket_protocol, offer);
  };
}

Result<std::shared_ptr<WebSocket>> dialPlain(const Context& ctx, tcp::socket sock,
                                             const Strand& strand, const DialTarget& t,
                                             const DialOptions& options,
                                             HandshakeResponse* refused) {
  websocket::stream<beast::tcp_stream> ws(beast::tcp_stream(std::move(sock)));
  ws.set_option(websocket::stream_base::decorator(requestDecorator(options)));
  auto conn = std::make_shared<WsConn<beast::tcp_stream>>(strand, std::move(ws), options.ws);
  conn->remoteAddr = t.remote;
  return handshake(conn, ctx, t.hostHeader, t.target, t.deadline, t.shown, refused);
}

}  // namespace detail

Result<std::shared_ptr<WebSocket>> dial(const Context& ctx, std::string_view url,
                                        const DialOptions& options, HandshakeResponse* refused) {
  auto parsed = base::parseURI(url);
  if (!parsed) return fail(errorf("websocket: bad url: {}", parsed.error().message()));
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  bool tls = scheme == "wss" || scheme == "https";
  if (!tls && scheme != "ws" && scheme != "http") {
    return fail(errorf("websocket: unsupported scheme {}", quote(scheme)));
  }
  // The URL may carry credentials in its query: errors name it without.
  std::string shown = fmt::format("{}://{}{}", scheme, u.encodedHostAndPort(), u.encodedPath());
  std::string host = u.hostAddress();
  if (host.empty()) return fail(errorf("websocket: url {} has no host", quote(shown)));
  std::string port = u.hasPort() ? std::string(u.port()) : (tls ? "443" : "80");
  std::string target(u.encodedPath());
  if (target.empty()) target = "/";
  if (u.hasQuery()) target += "?" + std::string(u.encodedQuery());
  std::string hostHeader(u.encodedHostAndPort());

  auto deadline = Clock::now() + options.connectTimeout;
  auto fd = detail::dialTcp(host, port, deadline, ctx);
  if (!fd) return fail(wrap(fd.error(), "websocket"));
  std::string remote = detail::peerAddress(fd->get());
  Strand strand = net::make_strand(detail::ioContext());
  auto sock = detail::adoptSocket(fd->get(), strand);
  if (!sock) return fail(errorf("websocket: {}", sock.error().message()));
  fd->release();
  detail::DialTarget t{host, hostHeader, target, shown, remote, deadline};
  if (!tls) return detail::dialPlain(ctx, std::move(*sock), strand, t, options, refused);
  return detail::dialTls(ctx, std::move(*sock), strand, t, options, refused);
}

}  // namespace base::http
