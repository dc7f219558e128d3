// The server side of WebSocket: the upgrade of a request inside a handler.
#include <algorithm>

#include "base/http/beast_internal.h"
#include "base/http/websocket_edge.h"

namespace base::http {
namespace {

using AcceptedConn = WsConn<EdgeStream>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> splitTokens(std::string_view v) {
  std::vector<std::string> out;
  while (!v.empty()) {
    size_t c = v.find(',');
    auto t = trim(v.substr(0, c));
    if (!t.empty()) out.emplace_back(t);
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<WebSocket>> accept(ResponseWriter& w, Request& r,
                                          const AcceptOptions& options) {
  if (!isWebSocketUpgrade(r)) {
    w.header().set("Connection", "Upgrade");
    w.header().set("Upgrade", "websocket");
    error(w, "Upgrade Required", 426);
    return fail(
        Error(kWebSocketHandshake, "websocket: the client did not ask for a websocket upgrade"));
  }
  if (r.method() != "GET") {
    error(w, "Method Not Allowed", 405);
    return fail(Error(kWebSocketHandshake, "websocket: upgrade request must be GET"));
  }
  if (r.header("Sec-WebSocket-Version") != "13") {
    w.header().set("Sec-WebSocket-Version", "13");
    error(w, "Bad Request", 400);
    return fail(Error(kWebSocketHandshake, "websocket: unsupported protocol version"));
  }
  if (r.header("Sec-WebSocket-Key").empty()) {
    error(w, "Bad Request", 400);
    return fail(Error(kWebSocketHandshake, "websocket: missing Sec-WebSocket-Key"));
  }
  std::string chosen;
  if (!options.subprotocols.empty()) {
    std::vector<std::string> offered;
    for (const auto& v : r.headers().values("Sec-WebSocket-Protocol")) {
      for (auto& t : splitTokens(v)) offered.push_back(std::move(t));
    }
    for (const auto& mine : options.subprotocols) {
      if (std::find(offered.begin(), offered.end(), mine) != offered.end()) {
        chosen = mine;
        break;
      }
    }
  }

  bhttp::request<bhttp::empty_body> req;
  req.method_string(r.method());
  req.target(r.target());
  req.version(r.version());
  for (const auto& [k, v] : r.headers()) req.insert(k, v);

  auto raw = w.hijack();
  if (!raw) return fail(raw.error());
  net::io_context& io =
      options.near ? detail::contextOf(*options.near->impl()) : detail::ioContext();
  Strand strand = net::make_strand(io);
  error_code ec;
  auto fd = detail::EdgeFd::open(io, raw->release(), ec);
  if (!fd) return fail(Error(kWebSocketHandshake, "websocket: " + ec.message()));

  websocket::stream<EdgeStream> ws(strand, std::move(fd), std::move(raw->buffered()));
  ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    if (!chosen.empty()) res.set(bhttp::field::sec_websocket_protocol, chosen);
  }));
  auto conn = std::make_shared<AcceptedConn>(strand, std::move(ws), options.ws);
  conn->subprotocol = chosen;
  conn->remoteAddr = r.remoteAddr();
  conn->start();
  if (auto* books = dynamic_cast<detail::UpgradeBooks*>(&w)) {
    std::weak_ptr<AcceptedConn> weak = conn;
    conn->whenClosed(books->keepUpgraded([weak] {
      if (auto c = weak.lock()) c->closeNow();
    }));
  }
  auto done = std::make_shared<detail::Completion>();
  auto reqPtr = std::make_shared<bhttp::request<bhttp::empty_body>>(std::move(req));
  conn->acceptAsync(reqPtr, done);
  if (!done->wait(r.context(), Clock::now() + std::chrono::seconds(10)) || done->ec()) {
    conn->closeNow();
    return fail(Error(
        kWebSocketHandshake,
        fmt::format("websocket: accept: {}", done->done() ? done->ec().message() : "timed out")));
  }
  return std::make_shared<WebSocket>(conn);
}

}  // namespace base::http
