#include "base/http/websocket.h"

#include <boost/asio/ip/tcp.hpp>

#include "base/http/websocket_conn.h"

namespace base::http {

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  // The connection ends with its last owner; pending operations keep the state alive.
  if (impl_) impl_->closeNow();
}

Result<Message> WebSocket::read(const Context& ctx) { return impl_->read(ctx); }
Result<Message> WebSocket::readFor(Duration limit) { return impl_->readFor(limit, Context()); }
Result<Message> WebSocket::readFor(Duration limit, const Context& wake) {
  return impl_->readFor(limit, wake);
}
Result<Message> WebSocket::readEach(const Context& ctx, std::function<bool(Message&)> each) {
  return impl_->readEach(ctx, std::move(each));
}
void WebSocket::readAsync(std::function<bool(Message&)> each,
                          std::function<void(Result<Message>)> ended) {
  impl_->readAsync(std::move(each), std::move(ended));
}
Status WebSocket::write(const Context& ctx, MessageType type, std::string_view data) {
  return impl_->enqueue(&ctx, type, std::string(data));
}
Status WebSocket::send(MessageType type, std::string data) {
  return impl_->enqueue(nullptr, type, std::move(data));
}
Status WebSocket::send(MessageType type, std::string data, std::function<void(Status)> written) {
  return impl_->enqueue(nullptr, type, std::move(data), std::move(written));
}
Status WebSocket::ping(const Context& ctx) { return impl_->ping(ctx); }
Status WebSocket::close(int code, std::string_view reason) { return impl_->close(code, reason); }
void WebSocket::closeNow() { impl_->closeNow(); }
void WebSocket::closeSoon(int code, std::string_view reason) { impl_->closeSoon(code, reason); }
void WebSocket::keepAlive(Duration period, Duration pongDeadline,
                          std::function<void(bool answered)> seen) {
  impl_->keepAlive(period, pongDeadline, std::move(seen));
}
std::optional<CloseStatus> WebSocket::closeStatus() const { return impl_->closeStatus(); }
const std::string& WebSocket::subprotocol() const { return impl_->subprotocol; }
const std::string& WebSocket::remoteAddr() const { return impl_->remoteAddr; }
void WebSocket::setReadLimit(size_t bytes) { impl_->setReadLimit(bytes); }
size_t WebSocket::queuedMessages() const { return impl_->queuedMessages(); }
size_t WebSocket::queuedBytes() const { return impl_->queuedBytes(); }

bool isWebSocketUpgrade(const Request& r) {
  return headerHasToken(r.header("Connection"), "upgrade") &&
         headerHasToken(r.header("Upgrade"), "websocket");
}

namespace detail {

Result<tcp::socket> adoptSocket(int fd, const Strand& strand) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  tcp::socket sock(strand);
  error_code ec;
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return fail(Error(ec.message()));
  return sock;
}

}  // namespace detail
}  // namespace base::http
