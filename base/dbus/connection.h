#pragma once

// A connection to a D-Bus message bus over its Unix socket: authenticated as this process's user
// (EXTERNAL), with descriptor passing agreed where the bus offers it, and registered on the bus.
// One thread at a time uses a connection.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/dbus/address.h"
#include "base/dbus/message.h"
#include "base/error.h"
#include "base/fd.h"

namespace base::dbus {

// The bus's own name, object and interface.
inline constexpr std::string_view kBus = "org.freedesktop.DBus";
inline constexpr std::string_view kBusPath = "/org/freedesktop/DBus";

// An error answer from the other end; its text reads "<error name>: <message>".
inline const ErrorKind kErrorReply{"D-Bus error reply"};

class Connection {
 public:
  // Tries the address's endpoints in turn.
  static Result<std::unique_ptr<Connection>> open(const Context& ctx, std::string_view address);
  ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The name the bus gave this connection (":1.42").
  const std::string& uniqueName() const { return name_; }
  // Whether descriptors may be sent and received.
  bool passesFds() const { return passFds_; }
  // True once the bus hung up or the stream broke: nothing can be sent or read any more.
  bool closed() const { return !sock_.valid(); }

  // Sends the message under the connection's next serial, which it returns.
  Result<uint32_t> send(const Context& ctx, Message m);
  // Sends a method call and waits for its answer; an error answer fails with kErrorReply. Other
  // messages that come meanwhile wait for next(), the latest kKept of them.
  Result<Message> call(const Context& ctx, Message m);
  // The next message that answers no call of ours: a signal, or a call to this connection.
  Result<Message> next(const Context& ctx);
  // Asks the bus to route the messages that match `rule` here.
  Status addMatch(const Context& ctx, std::string_view rule);

  static constexpr size_t kKept = 64;

 private:
  Connection() = default;
  Status connect(const std::vector<Endpoint>& endpoints);
  Status authenticate(const Context& ctx);
  Status hello(const Context& ctx);
  Status wait(const Context& ctx, short events);
  Status writeAll(const Context& ctx, std::string_view data, const std::vector<UniqueFd>& fds);
  // Reads what the socket holds, waiting until it holds something.
  Status fill(const Context& ctx);
  Result<std::string> readLine(const Context& ctx);
  Result<Message> readMessage(const Context& ctx);
  Error hangUp(Error why);

  UniqueFd sock_;
  // Written when a context ends, so that a wait on the socket wakes.
  UniqueFd wake_;
  std::string in_;
  std::deque<UniqueFd> inFds_;
  std::deque<Message> kept_;
  uint32_t serial_ = 0;
  std::string name_;
  bool passFds_ = false;
};

}  // namespace base::dbus
