// The client side of WebSocket over TLS (wss).
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/http/websocket_handshake.h"

namespace base::http {

namespace ssl = boost::asio::ssl;
using TlsStream = ssl::stream<beast::tcp_stream>;

template <>
struct BeforeUpgrade<TlsStream> {
  template <class Next>
  static void start(TlsStream& s, Next&& next) {
    s.async_handshake(ssl::stream_base::client, std::forward<Next>(next));
  }
};

namespace detail {

Result<std::shared_ptr<WebSocket>> dialTls(const Context& ctx, tcp::socket sock,
                                           const Strand& strand, const DialTarget& t,
                                           const DialOptions& options, HandshakeResponse* refused) {
  error_code ec;
  // One context per connection: it holds the trusted roots chosen for this dial.
  auto sslCtx = std::make_shared<ssl::context>(ssl::context::tls_client);
  sslCtx->set_verify_mode(ssl::verify_peer);
  if (options.caFile.empty()) {
    sslCtx->set_default_verify_paths(ec);
  } else {
    sslCtx->load_verify_file(options.caFile, ec);
  }
  if (ec) return fail(errorf("websocket: trusted roots: {}", ec.message()));
  websocket::stream<TlsStream> ws(beast::tcp_stream(std::move(sock)), *sslCtx);
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str())) {
    return fail(errorf("websocket: TLS server name {}", quote(t.host)));
  }
  ws.next_layer().set_verify_callback(ssl::host_name_verification(t.host));
  ws.set_option(websocket::stream_base::decorator(requestDecorator(options)));
  auto conn = std::make_shared<WsConn<TlsStream>>(strand, std::move(ws), options.ws);
  conn->keep(sslCtx);
  conn->remoteAddr = t.remote;
  return handshake(conn, ctx, t.hostHeader, t.target, t.deadline, t.shown, refused);
}

}  // namespace detail
}  // namespace base::http
