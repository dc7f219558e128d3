#pragma once

// WebSockets of the runner (its terminals above all) relayed to a page, one thread per socket.
// The thread sleeps until the runner or the page has something for the other.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/websocket.h"
#include "desktop/src/runner_bridge/bridge_request.h"
#include "desktop/src/runner_bridge/bridge_state.h"
#include "desktop/src/runner_link/runner_state.h"

namespace desktop::runner_bridge {

// The relay waits on its queue and its socket together; this only bounds one wait.
inline constexpr std::chrono::seconds kRelayWait{30};

// The path with the runner token in its query, unless the token is empty or the path already
// names one ("token=" anywhere).
std::string socket_address_path(std::string_view path, const std::string& token);

// Connects and performs the handshake (within the state's connect limit), then registers the
// socket and starts its relay thread. Answers the id.
Answer<uint32_t> open_runner_socket(const runner_link::RunnerState& state, BridgeState& bridge,
                                    std::string_view path, EventSink on_event);

// Queues a page message; `data` is base64 when `binary`. A queue that is full closes the socket.
Answer<void> send_runner_socket(BridgeState& bridge, uint32_t id, std::string_view data,
                                bool binary);

// Never fails; an unknown id does nothing.
void close_runner_socket(BridgeState& bridge, uint32_t id);

struct SocketRelay {
  std::shared_ptr<base::http::WebSocket> ws;
  EventSink on_event;
  std::shared_ptr<SocketQueue> queue;
  std::shared_ptr<SocketRegistry> sockets;
  uint32_t id = 0;
};

// The relay thread's body: "open", the runner's messages, then exactly one "close".
void bridge_socket_thread(SocketRelay relay);
// Its loop; answers the close reason.
std::string bridge_socket_loop(SocketRelay& relay);

}  // namespace desktop::runner_bridge
