#include "desktop/src/runner_bridge/bridge_stream.h"

#include <exception>

#include "base/base64.h"
#include "base/http/client.h"
#include "desktop/src/runner_link/runner_client.h"

namespace desktop::runner_bridge {

namespace {

const base::ErrorKind kStreamFailed{"bridge: stream failed"};
const base::ErrorKind kClosedByPage{"bridge: closed by the page"};

shell::Json closeEvent(const std::string& reason) {
  shell::Json e = shell::Json::object();
  e["kind"] = "close";
  e["reason"] = reason;
  return e;
}

}  // namespace

Answer<uint32_t> open_runner_stream(const runner_link::RunnerState& state, BridgeState& bridge,
                                    std::string_view path, EventSink on_event) {
  if (!check_bridge_path(path)) return std::unexpected(path_refused(path));
  bridge_debug_line(state.settings, "SSE " + std::string(path));
  std::string address = state.host.base_url() + std::string(path);
  std::string token = state.token;
  uint32_t id = bridge.take_id();
  auto stop = std::make_shared<StreamStop>();
  if (!bridge.streams->with([&](auto& entries) { entries[id] = stop; })) {
    return std::unexpected("The bridge is busy");
  }
  try {
    bridge.threads.start([address = std::move(address), token = std::move(token), stop,
                          on_event = std::move(on_event), streams = bridge.streams, id] {
      relay_runner_stream(address, token, stop, on_event, streams, id);
    });
  } catch (const std::exception& e) {
    bridge.streams->with([&](auto& entries) { entries.erase(id); });
    return std::unexpected(std::string("Local runner stream failed: ") + e.what());
  }
  return id;
}

void relay_runner_stream(const std::string& address, const std::string& token,
                         const std::shared_ptr<StreamStop>& stop, const EventSink& on_event,
                         const std::shared_ptr<StreamRegistry>& streams, uint32_t id) {
  base::http::Client client(runner_link::client_options({}));
  base::http::ClientRequest req = runner_link::bearer_request("GET", address, token);
  bool answered = false;
  auto onHead = [&](const base::http::ClientResponse& head) -> base::Status {
    if (head.status >= 400) {
      return base::fail(
          base::Error(kStreamFailed, address + ": status code " + std::to_string(head.status)));
    }
    answered = true;
    return {};
  };
  auto onChunk = [&](std::string_view bytes) -> base::Status {
    // Each piece stands for one read of at most 8192 bytes; the flag is looked at before each.
    while (!bytes.empty()) {
      if (stop->stop) return base::fail(base::Error(kClosedByPage));
      std::string_view piece = bytes.substr(0, kChunkBytes);
      bytes.remove_prefix(piece.size());
      shell::Json e = shell::Json::object();
      e["kind"] = "chunk";
      e["data"] = base::base64Encode(piece);
      on_event(e);
    }
    return {};
  };
  auto r = client.stream(stop->ended, req, onChunk, onHead);

  std::string reason;
  if (r) {
    reason = "stream ended";
  } else if (r.error().is(kStreamFailed)) {
    reason = "stream failed: " + r.error().message();
  } else if (stop->stop) {
    reason = "closed by the page";
  } else if (answered) {
    reason = "stream error: " + r.error().message();
  } else {
    reason = "stream failed: " + r.error().message();
  }
  on_event(closeEvent(reason));
  streams->with([&](auto& entries) {
    auto it = entries.find(id);
    if (it != entries.end() && it->second == stop) entries.erase(it);
  });
}

void close_runner_stream(BridgeState& bridge, uint32_t id) {
  std::shared_ptr<StreamStop> stop;
  bridge.streams->with([&](auto& entries) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    stop = std::move(it->second);
    entries.erase(it);
  });
  if (stop) stop->request();
}

}  // namespace desktop::runner_bridge
