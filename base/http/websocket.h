#pragma once

// WebSocket connections, accepted inside a handler or dialled as a client. One thread may read
// while any number of others write: writes are serialised internally through a bounded queue.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"

namespace base::http {

// The peer sent a close frame (or answered ours); closeStatus() tells its code and reason.
inline const ErrorKind kWebSocketClosed{"websocket: closed"};
// The socket went away without a close handshake.
inline const ErrorKind kWebSocketBroken{"websocket: connection broken"};
// The send queue was full: the connection has been closed with 1008.
inline const ErrorKind kWebSocketQueueFull{"websocket: send queue full"};
// A message larger than the read limit arrived: the connection has been closed with 1009.
inline const ErrorKind kWebSocketTooBig{"websocket: message too big"};
// The upgrade handshake failed.
inline const ErrorKind kWebSocketHandshake{"websocket: bad handshake"};

enum class MessageType { text, binary };

struct Message {
  MessageType type = MessageType::text;
  std::string data;
};

// Close codes used across the code base.
namespace close_code {
inline constexpr int kNormal = 1000;
inline constexpr int kGoingAway = 1001;
inline constexpr int kProtocolError = 1002;
inline constexpr int kPolicyViolation = 1008;
inline constexpr int kMessageTooBig = 1009;
inline constexpr int kInternalError = 1011;
inline constexpr int kNoStatus = 1005;  // close frame without a code
inline constexpr int kAbnormal = 1006;  // no close frame at all
}  // namespace close_code

struct CloseStatus {
  int code = close_code::kNoStatus;
  std::string reason;
};

struct WebSocketOptions {
  // Largest message read; larger ones close the connection with 1009.
  size_t readLimit = 1u << 20;
  // Messages waiting to be written; past it a write fails and the connection closes (1008).
  size_t maxQueuedMessages = 1024;
  // Bytes waiting to be written; same rule.
  size_t maxQueuedBytes = 64u << 20;
  // How long close() waits for the peer's answering close frame.
  Duration closeTimeout = std::chrono::seconds(5);
};

class Watch;

struct AcceptOptions {
  // Subprotocols this server speaks, in its order of preference; the first that the client
  // also offers is chosen. Empty: none is chosen.
  std::vector<std::string> subprotocols;
  WebSocketOptions ws;
  // Serves the connection on the I/O thread of this watch (none: on any), so that what the
  // watch's steps send goes out without crossing threads.
  std::shared_ptr<Watch> near;
};

struct DialOptions {
  // Sent with the handshake (Authorization, Origin, ...).
  Headers headers;
  std::vector<std::string> subprotocols;
  // TCP connect, TLS and the upgrade handshake together.
  Duration connectTimeout = std::chrono::seconds(30);
  // For wss: a PEM file of trusted CAs; empty uses the system's.
  std::string caFile;
  WebSocketOptions ws;
};

// The answer of a refused upgrade, for callers that report it.
struct HandshakeResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Reads the next message (pings are answered and pongs noted meanwhile). One reader at a time.
  // When the peer closes: kWebSocketClosed, with closeStatus() set. When the context ends the
  // connection is closed (a half-read message cannot be resumed).
  Result<Message> read(const Context& ctx);
  // Waits at most `limit` for the next message. When none has come by then, the error has kind
  // kTimeout and the connection stays as it is: the read goes on underneath, and the next read
  // (timed or not) takes up the message it was receiving.
  Result<Message> readFor(Duration limit);
  // The same, and it also gives up as at the limit once `wake` ends: a caller that serves a
  // queue too ends `wake` when something is queued.
  Result<Message> readFor(Duration limit, const Context& wake);
  // Reads on, handing each message to `each` on an I/O thread as it arrives, so that none waits
  // for the calling thread; `each` must not wait. A message that `each` declines (false) ends
  // the call as its result, holding what `each` left of it, for the caller to deal with before
  // it reads on. Ends otherwise as read() does.
  Result<Message> readEach(const Context& ctx, std::function<bool(Message&)> each);
  // As readEach without a waiting caller, so that a connection nobody writes to holds no
  // thread: `ended` gets what readEach would return, on an I/O thread, and must not wait either.
  // It is called once (also when the read cannot start); a caller that deals with a declined
  // message may then call readAsync again. Not for use while a timed read is under way.
  void readAsync(std::function<bool(Message&)> each, std::function<void(Result<Message>)> ended);

  // Writes one message; safe from any thread. Returns once it is on the wire. If the context ends
  // first the connection is closed, since a half-written frame cannot be taken back.
  Status write(const Context& ctx, MessageType type, std::string_view data);
  Status writeText(const Context& ctx, std::string_view s) {
    return write(ctx, MessageType::text, s);
  }
  Status writeBinary(const Context& ctx, std::string_view s) {
    return write(ctx, MessageType::binary, s);
  }
  // Queues one message without waiting. When the queue is full the connection is closed with
  // 1008 and kWebSocketQueueFull returned.
  Status send(MessageType type, std::string data);
  // As send, and `written` is called once the message is on the wire or has failed, on one of
  // the I/O threads: it must not wait. Not called when send itself fails.
  Status send(MessageType type, std::string data, std::function<void(Status)> written);

  // Sends a ping and waits for its pong. Pongs are seen by read(), so a reader must be running.
  Status ping(const Context& ctx);

  // The close handshake: sends code and reason (close_code::kNoStatus: a close frame without
  // either), waits up to closeTimeout for the peer's close, then closes the socket. Returns no
  // error when the peer answered.
  Status close(int code, std::string_view reason);
  // Closes the socket at once, without a handshake. Blocked reads and writes fail.
  void closeNow();
  // The close handshake without waiting for it: the socket closes once the peer has answered,
  // or after closeTimeout.
  void closeSoon(int code, std::string_view reason);

  // Pings every `period` after the last pong, driven by the I/O threads rather than by one of
  // the caller's. `seen` is called there (it must not wait): true for each pong within
  // `pongDeadline`, false once a ping failed or went unanswered, after which the pings stop.
  // They stop too when the connection closes. Pongs are seen by read(), so a reader must run.
  void keepAlive(Duration period, Duration pongDeadline, std::function<void(bool answered)> seen);

  // The peer's close frame, once received.
  std::optional<CloseStatus> closeStatus() const;
  // The chosen subprotocol ("" for none).
  const std::string& subprotocol() const;
  const std::string& remoteAddr() const;
  void setReadLimit(size_t bytes);
  // Messages and bytes waiting in the send queue.
  size_t queuedMessages() const;
  size_t queuedBytes() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// True when the request asks for a WebSocket upgrade.
bool isWebSocketUpgrade(const Request& r);

// Upgrades the request. Origin policy is the handler's: nothing is checked here. On failure the
// request has been answered (400 or 426) and the error is returned.
Result<std::shared_ptr<WebSocket>> accept(ResponseWriter& w, Request& r,
                                          const AcceptOptions& options = {});

// Dials "ws://host:port/path" or "wss://...". When the server refuses the upgrade, the error
// has kind kWebSocketHandshake and `refused` (when given) receives its answer.
Result<std::shared_ptr<WebSocket>> dial(const Context& ctx, std::string_view url,
                                        const DialOptions& options = {},
                                        HandshakeResponse* refused = nullptr);

}  // namespace base::http
