#include "desktop/src/runner_bridge/bridge_commands.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "desktop/src/lib/runner_state.h"
#include "desktop/src/runner_bridge/bridge_request.h"
#include "desktop/src/runner_bridge/bridge_socket.h"
#include "desktop/src/runner_bridge/bridge_state.h"
#include "desktop/src/runner_bridge/bridge_stream.h"

namespace desktop::runner_bridge {

namespace {

using shell::Json;

std::string typeOf(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<int64_t>());
  if (v.is_number()) return fmt::format("floating point `{}`", v.get<double>());
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a sequence";
  return "a map";
}

// Reads the named arguments of one call; the first that cannot be read is the call's answer.
class Args {
 public:
  explicit Args(const shell::Invoke& call) : call_(call) {}

  const std::optional<std::string>& error() const { return error_; }

  const Json* member(const char* key) {
    if (error_) return nullptr;
    if (call_.isBytes()) {
      fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                            "bytes payload",
                            call_.command(), key));
      return nullptr;
    }
    auto it = call_.args().find(key);
    if (it == call_.args().end()) {
      fail(key, fmt::format("command {} missing required key {}", call_.command(), key));
      return nullptr;
    }
    return &*it;
  }

  std::string text(const char* key) {
    const Json* v = member(key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      fail(key, fmt::format("invalid type: {}, expected a string", typeOf(*v)));
      return {};
    }
    return v->get<std::string>();
  }

  bool flag(const char* key) {
    const Json* v = member(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      fail(key, fmt::format("invalid type: {}, expected a boolean", typeOf(*v)));
      return false;
    }
    return v->get<bool>();
  }

  uint32_t id(const char* key) {
    const Json* v = member(key);
    if (v == nullptr) return 0;
    if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
      return static_cast<uint32_t>(v->get<uint64_t>());
    }
    if (!v->is_number_unsigned() && v->is_number_integer() && v->get<int64_t>() >= 0 &&
        v->get<int64_t>() <= std::numeric_limits<uint32_t>::max()) {
      return static_cast<uint32_t>(v->get<int64_t>());
    }
    fail(key, fmt::format("invalid {}: {}, expected u32", v->is_number_integer() ? "value" : "type",
                          typeOf(*v)));
    return 0;
  }

  std::optional<shell::Channel> channel(const char* key) {
    const Json* v = member(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) {
      fail(key, fmt::format("invalid type: {}, expected a string", typeOf(*v)));
      return std::nullopt;
    }
    auto ch = call_.channel(*v);
    if (!ch) {
      // Its own text, not framed as an argument error.
      error_ = ch.error().message();
      return std::nullopt;
    }
    return *ch;
  }

  std::optional<BridgeRequest> request(const char* key) {
    const Json* v = member(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_object()) {
      fail(key, fmt::format("invalid type: {}, expected struct BridgeRequest", typeOf(*v)));
      return std::nullopt;
    }
    BridgeRequest r;
    auto required = [&](const char* name, std::string& out) {
      auto it = v->find(name);
      if (it == v->end()) return fail(key, fmt::format("missing field `{}`", name));
      if (!it->is_string()) {
        return fail(key, fmt::format("invalid type: {}, expected a string", typeOf(*it)));
      }
      out = it->get<std::string>();
    };
    auto optional = [&](const char* name, std::optional<std::string>& out) {
      auto it = v->find(name);
      if (it == v->end() || it->is_null()) return;
      if (!it->is_string()) {
        return fail(key, fmt::format("invalid type: {}, expected a string", typeOf(*it)));
      }
      out = it->get<std::string>();
    };
    required("method", r.method);
    if (!error_) required("path", r.path);
    if (!error_) optional("contentType", r.contentType);
    if (!error_) optional("body", r.body);
    if (error_) return std::nullopt;
    return r;
  }

  template <typename T>
  std::shared_ptr<T> state(shell::App& app, const char* key) {
    if (error_) return nullptr;
    auto s = app.tryState<T>();
    if (!s) {
      error_ = fmt::format("the managed state `{}` of command {} is not registered yet", key,
                           call_.command());
    }
    return s;
  }

 private:
  void fail(const char* key, const std::string& reason) {
    if (error_) return;
    error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command(), reason);
  }

  const shell::Invoke& call_;
  std::optional<std::string> error_;
};

EventSink toChannel(shell::Channel ch) {
  return [ch = std::move(ch)](const Json& event) { ch.send(event); };
}

template <typename T>
void answer(const shell::Invoke& call, const Answer<T>& a) {
  if (!a) return call.reject(a.error());
  if constexpr (std::is_void_v<T>) {
    call.resolve(nullptr);
  } else {
    call.resolve(*a);
  }
}

void fetchCommand(shell::App& app, const shell::Invoke& call) {
  Args args(call);
  auto request = args.request("request");
  auto state = args.state<lib::RunnerState>(app, "state");
  if (args.error()) return call.reject(*args.error());
  runner_fetch(app.runtime(), *state, *request, [call, state](Answer<Json> a) { answer(call, a); });
}

}  // namespace

bool is_bridge_command(std::string_view name) {
  for (std::string_view n : {"runner_fetch", "runner_stream_open", "runner_stream_close",
                             "runner_socket_open", "runner_socket_send", "runner_socket_close"}) {
    if (name == n) return true;
  }
  return false;
}

bool invoke_bridge_command(shell::App& app, const shell::Invoke& call) {
  const std::string& name = call.command();
  if (name == "runner_fetch") {
    app.runtime().spawn([&app, call] { fetchCommand(app, call); });
    return true;
  }
  Args args(call);
  if (name == "runner_stream_open" || name == "runner_socket_open") {
    std::string path = args.text("path");
    auto channel = args.channel("onEvent");
    auto state = args.state<lib::RunnerState>(app, "state");
    auto bridge = args.state<BridgeState>(app, "bridge");
    if (args.error()) {
      call.reject(*args.error());
      return true;
    }
    auto sink = toChannel(std::move(*channel));
    answer(call, name == "runner_stream_open"
                     ? open_runner_stream(*state, *bridge, path, std::move(sink))
                     : open_runner_socket(*state, *bridge, path, std::move(sink)));
    return true;
  }
  if (name == "runner_stream_close" || name == "runner_socket_close") {
    uint32_t id = args.id("id");
    auto bridge = args.state<BridgeState>(app, "bridge");
    if (args.error()) {
      call.reject(*args.error());
      return true;
    }
    if (name == "runner_stream_close") {
      close_runner_stream(*bridge, id);
    } else {
      close_runner_socket(*bridge, id);
    }
    call.resolve(nullptr);
    return true;
  }
  if (name == "runner_socket_send") {
    uint32_t id = args.id("id");
    std::string data = args.text("data");
    bool binary = args.flag("binary");
    auto bridge = args.state<BridgeState>(app, "bridge");
    if (args.error()) {
      call.reject(*args.error());
      return true;
    }
    answer(call, send_runner_socket(*bridge, id, data, binary));
    return true;
  }
  return false;
}

}  // namespace desktop::runner_bridge
