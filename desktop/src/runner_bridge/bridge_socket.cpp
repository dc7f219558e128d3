#include "desktop/src/runner_bridge/bridge_socket.h"

#include <exception>

#include "base/base64.h"
#include "base/url.h"
#include "desktop/src/runner_link/runner_client.h"

namespace desktop::runner_bridge {

namespace {

// How long a page message may take to reach the runner before the socket counts as broken.
constexpr std::chrono::seconds kWriteLimit{10};
// The runner answers a close at once; past this the connection just goes.
constexpr std::chrono::seconds kCloseWait{1};

shell::Json socketEvent(std::string_view kind) {
  shell::Json e = shell::Json::object();
  e["kind"] = kind;
  return e;
}

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t' || (c >= 32 && c != 127)) continue;
    return false;
  }
  return true;
}

}  // namespace

std::string socket_address_path(std::string_view path, const std::string& token) {
  std::string out(path);
  if (token.empty() || path.find("token=") != std::string_view::npos) return out;
  out += path.find('?') != std::string_view::npos ? '&' : '?';
  out += "token=" + token;
  return out;
}

Answer<uint32_t> open_runner_socket(const runner_link::RunnerState& state, BridgeState& bridge,
                                    std::string_view path, EventSink on_event) {
  if (!check_bridge_path(path)) return std::unexpected(path_refused(path));
  std::string url = "ws://" + state.host.address() + socket_address_path(path, state.token);
  if (auto parsed = base::parseURI(url); !parsed) {
    return std::unexpected("Local runner socket failed: bad address: " + parsed.error().message());
  }
  std::string auth = runner_link::bearer(state.token);
  if (!validHeaderValue(auth)) return std::unexpected("Runner token is not a valid header");
  bridge_debug_line(state.settings, "WS " + std::string(path));

  base::http::DialOptions options;
  options.headers.set("Authorization", auth);
  options.connectTimeout = bridge.socket_connect_limit;
  options.ws.closeTimeout = kCloseWait;
  auto ws = base::http::dial(base::Context(), url, options);
  if (!ws) return std::unexpected("Local runner socket failed: " + ws.error().message());

  uint32_t id = bridge.take_id();
  // A full queue ends a write that waits on a runner that no longer reads.
  auto queue = std::make_shared<SocketQueue>(bridge.socket_queue_limit,
                                             [ws = std::weak_ptr<base::http::WebSocket>(*ws)] {
                                               if (auto s = ws.lock()) s->closeNow();
                                             });
  auto sender = std::make_shared<SocketSender>(queue);
  if (!bridge.sockets->with([&](auto& entries) { entries[id] = sender; })) {
    (*ws)->closeNow();
    return std::unexpected("The bridge is busy");
  }
  sender.reset();
  SocketRelay relay{*ws, std::move(on_event), queue, bridge.sockets, id};
  try {
    bridge.threads.start(
        [relay = std::move(relay)]() mutable { bridge_socket_thread(std::move(relay)); });
  } catch (const std::exception& e) {
    bridge.sockets->with([&](auto& entries) { entries.erase(id); });
    (*ws)->closeNow();
    return std::unexpected(std::string("Local runner socket failed: ") + e.what());
  }
  return id;
}

Answer<void> send_runner_socket(BridgeState& bridge, uint32_t id, std::string_view data,
                                bool binary) {
  SocketCommand command{SocketCommand::Kind::Text, std::string(data)};
  if (binary) {
    auto decoded = base::base64Decode(data);
    if (!decoded) return std::unexpected("Socket payload was not valid base64");
    command = {SocketCommand::Kind::Binary, std::move(*decoded)};
  }
  Answer<void> answer;
  bool unlocked = bridge.sockets->with([&](auto& entries) {
    auto it = entries.find(id);
    auto pushed =
        it == entries.end() ? SocketQueue::Pushed::kGone : it->second->push(std::move(command));
    if (pushed == SocketQueue::Pushed::kGone) {
      answer = std::unexpected("That terminal session is gone");
    } else if (pushed == SocketQueue::Pushed::kFull) {
      answer =
          std::unexpected("The runner is not taking this session's input; its socket is closed");
    }
  });
  if (!unlocked) return std::unexpected("The bridge is busy");
  return answer;
}

void close_runner_socket(BridgeState& bridge, uint32_t id) {
  std::shared_ptr<SocketSender> sender;
  bridge.sockets->with([&](auto& entries) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    sender = std::move(it->second);
    entries.erase(it);
    sender->push({SocketCommand::Kind::Close, {}});
  });
}

std::string bridge_socket_loop(SocketRelay& relay) {
  for (;;) {
    for (;;) {
      auto polled = relay.queue->poll();
      if (polled.overflowed) return "too much input waiting";
      if (polled.closed) return "closed by the page";
      if (!polled.command) break;
      auto& c = *polled.command;
      if (c.kind == SocketCommand::Kind::Close) return "closed by the page";
      auto type = c.kind == SocketCommand::Kind::Binary ? base::http::MessageType::binary
                                                        : base::http::MessageType::text;
      auto [ctx, cancel] = base::withTimeout(base::Context(), kWriteLimit);
      auto written = relay.ws->write(ctx, type, c.data);
      cancel();
      if (!written)
        return relay.queue->poll().overflowed ? "too much input waiting" : "write failed";
    }

    auto m = relay.ws->readFor(kRelayWait, relay.queue->waiter());
    if (m) {
      shell::Json e = socketEvent(m->type == base::http::MessageType::text ? "text" : "binary");
      e["data"] = m->type == base::http::MessageType::text ? m->data : base::base64Encode(m->data);
      relay.on_event(e);
    } else if (m.error().is(base::kTimeout)) {
      // The page queued something, or the wait ran out.
    } else if (relay.queue->poll().overflowed) {
      // A full queue closes the socket, which may end this read before its wake-up does.
      return "too much input waiting";
    } else if (m.error().is(base::http::kWebSocketClosed)) {
      auto status = relay.ws->closeStatus();
      if (status && status->code == base::http::close_code::kPolicyViolation) return "taken over";
      return "closed by the runner";
    } else {
      return "socket error: " + m.error().message();
    }
  }
}

void bridge_socket_thread(SocketRelay relay) {
  relay.on_event(socketEvent("open"));
  std::string reason = bridge_socket_loop(relay);
  // From here the page's sends find the session gone.
  relay.queue->drop_receiver();
  // A close frame without a code; the runner's answer is waited for briefly.
  (void)relay.ws->close(base::http::close_code::kNoStatus, "");
  shell::Json e = socketEvent("close");
  e["reason"] = reason;
  relay.on_event(e);
  relay.sockets->with([&](auto& entries) {
    auto it = entries.find(relay.id);
    if (it != entries.end()) entries.erase(it);
  });
  relay.ws->closeNow();
}

}  // namespace desktop::runner_bridge
