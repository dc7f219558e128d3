#pragma once

// The client's side of the upgrade, after the TCP connect: the handshake on a connection of any
// stream and what a refused upgrade answered. Never included outside base/http.

#include "base/http/websocket_conn.h"

namespace base::http::detail {

template <class Conn>
Result<std::shared_ptr<WebSocket>> handshake(std::shared_ptr<Conn> conn, const Context& ctx,
                                             const std::string& host, const std::string& target,
                                             Clock::time_point deadline, std::string_view url,
                                             HandshakeResponse* refused) {
  auto res = std::make_shared<websocket::response_type>();
  auto done = std::make_shared<detail::Completion>();
  conn->start();
  conn->handshakeAsync(host, target, res, done);
  if (!done->wait(ctx, deadline)) {
    conn->closeNow();
    done->wait(Context(), Clock::now() + std::chrono::seconds(5));
    if (ctx.done()) return fail(wrapf(ctx.err(), "websocket: dial {}: {}", url));
    return fail(Error(kTimeout, fmt::format("websocket: dial {}: i/o timeout", url)));
  }
  if (error_code ec = done->ec()) {
    conn->closeNow();
    if (ec == websocket::error::upgrade_declined) {
      if (refused) {
        refused->status = static_cast<int>(res->result_int());
        refused->headers.clear();
        for (const auto& f : *res) {
          refused->headers.add(std::string_view(f.name_string().data(), f.name_string().size()),
                               std::string_view(f.value().data(), f.value().size()));
        }
        refused->body = res->body();
      }
      return fail(Error(kWebSocketHandshake,
                        fmt::format("websocket: bad handshake: status {}", res->result_int())));
    }
    return fail(
        Error(kWebSocketHandshake, fmt::format("websocket: dial {}: {}", url, ec.message())));
  }
  conn->subprotocol = std::string((*res)[bhttp::field::sec_websocket_protocol]);
  return std::make_shared<WebSocket>(conn);
}

// The client side after the TCP connect: the upgrade (TLS first for wss) on the socket.
struct DialTarget {
  std::string host;        // for TLS: the server name to verify
  std::string hostHeader;  // host and port as the URL has them
  std::string target;      // path and query
  std::string shown;       // the URL without its query, for errors
  std::string remote;
  Clock::time_point deadline;
};
Result<std::shared_ptr<WebSocket>> dialPlain(const Context& ctx, tcp::socket sock,
                                             const Strand& strand, const DialTarget& t,
                                             const DialOptions& options,
                                             HandshakeResponse* refused);
Result<std::shared_ptr<WebSocket>> dialTls(const Context& ctx, tcp::socket sock,
                                           const Strand& strand, const DialTarget& t,
                                           const DialOptions& options, HandshakeResponse* refused);
// The decorator of a client's upgrade request: the caller's headers and subprotocols.
std::function<void(websocket::request_type&)> requestDecorator(const DialOptions& options);

}  // namespace base::http::detail
