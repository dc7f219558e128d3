#include "desktop/src/commands/commands.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <map>

#include "desktop/src/companion/companion.h"
#include "desktop/src/ide/boot.h"
#include "desktop/src/ide/ide_link.h"
#include "desktop/src/runner_bridge/bridge_socket.h"
#include "desktop/src/runner_bridge/bridge_stream.h"
#include "desktop/src/runner_link/pairing.h"
#include "desktop/src/updater/updater.h"
#include "desktop/src/windows/desks.h"
#include "desktop/src/windows/quit.h"

namespace desktop::commands {

namespace {

using shell::Json;
namespace bridge = runner_bridge;

constexpr std::string_view kNoVoice = "voice is not built into this binary";

// The reader's own description of a value that has another type than the argument's.
std::string describe(const Json& v) {
  if (v.is_string()) return "string " + shell::jsonText(v);
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_float()) return "floating point `" + shell::jsonText(v) + "`";
  if (v.is_number()) return "integer `" + shell::jsonText(v) + "`";
  if (v.is_null()) return "null";
  if (v.is_array()) return "sequence";
  return "map";
}

std::string mismatch(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::optional<uint32_t> as_u32(const Json& v) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<uint32_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0 &&
      v.get<int64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<uint32_t>(v.get<int64_t>());
  }
  return std::nullopt;
}

// A string member of a record: the reason when it is missing (required) or of another type.
std::optional<std::string> record_text(const Json& record, const char* name, bool required,
                                       std::optional<std::string>& out) {
  auto it = record.find(name);
  if (it == record.end() || (!required && it->is_null())) {
    if (required) return fmt::format("missing field `{}`", name);
    return std::nullopt;
  }
  if (!it->is_string()) return mismatch(*it, "a string");
  out = it->get<std::string>();
  return std::nullopt;
}

std::expected<bridge::BridgeRequest, std::string> read_request(const Json& v) {
  if (!v.is_object()) return std::unexpected(mismatch(v, "struct BridgeRequest"));
  bridge::BridgeRequest r;
  std::optional<std::string> method, path;
  if (auto e = record_text(v, "method", true, method)) return std::unexpected(*e);
  if (auto e = record_text(v, "path", true, path)) return std::unexpected(*e);
  if (auto e = record_text(v, "contentType", false, r.contentType)) return std::unexpected(*e);
  if (auto e = record_text(v, "body", false, r.body)) return std::unexpected(*e);
  r.method = *method;
  r.path = *path;
  return r;
}

// An object with the two members, or the array [mime, data].
std::expected<Shot, std::string> read_shot(const Json& v) {
  if (v.is_array()) {
    if (v.size() != 2) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct Shot with 2 elements", v.size()));
    }
    for (const Json& e : v) {
      if (!e.is_string()) return std::unexpected(mismatch(e, "a string"));
    }
    return Shot{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  if (!v.is_object()) return std::unexpected(mismatch(v, "struct Shot"));
  std::optional<std::string> mime, data;
  if (auto e = record_text(v, "mime", true, mime)) return std::unexpected(*e);
  if (auto e = record_text(v, "data", true, data)) return std::unexpected(*e);
  return Shot{*mime, *data};
}

bool optional_kind(ArgKind k) {
  return k == ArgKind::OptString || k == ArgKind::OptBool || k == ArgKind::OptU32 ||
         k == ArgKind::OptShot;
}

// The value of one payload argument, or the reason it cannot be read.
std::expected<ArgValue, std::string> read_member(ArgKind kind, const Json& v) {
  switch (kind) {
    case ArgKind::String:
    case ArgKind::OptString:
    case ArgKind::Channel:
      if (!v.is_string()) return std::unexpected(mismatch(v, "a string"));
      return v.get<std::string>();
    case ArgKind::Bool:
    case ArgKind::OptBool:
      if (!v.is_boolean()) return std::unexpected(mismatch(v, "a boolean"));
      return v.get<bool>();
    case ArgKind::U32:
    case ArgKind::OptU32:
      if (auto n = as_u32(v)) return *n;
      if (v.is_number_integer()) {
        return std::unexpected(fmt::format("invalid value: {}, expected u32", describe(v)));
      }
      return std::unexpected(mismatch(v, "u32"));
    case ArgKind::Number:
      if (!v.is_number()) return std::unexpected(mismatch(v, "f64"));
      return v.get<double>();
    case ArgKind::Rect: {
      auto r = browser::read_rect(v);
      if (!r) return std::unexpected(r.error());
      return *r;
    }
    case ArgKind::Request: {
      auto r = read_request(v);
      if (!r) return std::unexpected(r.error());
      return *r;
    }
    case ArgKind::OptShot: {
      auto s = read_shot(v);
      if (!s) return std::unexpected(s.error());
      return *s;
    }
    default:
      return std::unexpected(std::string("not a payload argument"));
  }
}

std::string not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

template <typename T>
std::optional<std::string> inject(const shell::StateBag& states, std::shared_ptr<T>& out,
                                  std::string_view key, std::string_view command) {
  out = states.tryState<T>();
  if (!out) return not_managed(key, command);
  return std::nullopt;
}

// --- rows

CommandRow row(std::string_view name, std::vector<ArgSpec> args, CommandKind kind,
               CommandOwner owner, CommandBody body = {}) {
  return CommandRow{name, std::move(args), kind, owner, std::move(body)};
}
CommandRow core(std::string_view name, std::vector<ArgSpec> args, CommandBody body) {
  return row(name, std::move(args), CommandKind::Sync, CommandOwner::Core, std::move(body));
}
CommandRow core_async(std::string_view name, std::vector<ArgSpec> args, CommandBody body) {
  return row(name, std::move(args), CommandKind::Async, CommandOwner::Core, std::move(body));
}
CommandRow core_blocking(std::string_view name, std::vector<ArgSpec> args, CommandBody body) {
  return row(name, std::move(args), CommandKind::Blocking, CommandOwner::Core, std::move(body));
}
CommandRow palette(std::string_view name, std::vector<ArgSpec> args) {
  return row(name, std::move(args), CommandKind::Sync, CommandOwner::Palette);
}
CommandRow mox(std::string_view name, std::vector<ArgSpec> args,
               CommandKind kind = CommandKind::Sync) {
  return row(name, std::move(args), kind, CommandOwner::Mox);
}

constexpr ArgSpec kApp{"app", ArgKind::App};
constexpr ArgSpec kState{"state", ArgKind::State};
constexpr ArgSpec kVoice{"state", ArgKind::VoiceState};
constexpr ArgSpec kBridge{"bridge", ArgKind::Bridge};
constexpr ArgSpec kId{"id", ArgKind::U32};
constexpr ArgSpec kRect{"rect", ArgKind::Rect};

// One update run on a blocking thread; the call is answered once it has ended.
void update_run(const CommandCall& c, updater::UpdateTrigger trigger, bool force) {
  shell::App& app = c.app;
  shell::StateBag& states = c.states;
  shell::Invoke call = c.call;
  app.runtime().spawnBlocking([&app, &states, call, trigger, force] {
    updater::update_step(app, states, trigger, force);
    call.resolve(nullptr);
  });
}

bridge::EventSink to_channel(const shell::Channel& ch) {
  return [ch](const Json& event) { ch.send(event); };
}

template <typename T>
void bridge_answer(const shell::Invoke& call, const bridge::Answer<T>& a) {
  if (!a) return call.reject(a.error());
  if constexpr (std::is_void_v<T>) {
    call.resolve(nullptr);
  } else {
    call.resolve(*a);
  }
}

std::vector<CommandRow> build_table() {
  using K = ArgKind;
  std::vector<CommandRow> t;
  t.push_back(core_blocking("companion_status", {kState}, [](const CommandCall& c) {
    c.value(companion::to_json(companion::fetch_companion_status(c.state->host, c.state->token)));
  }));
  t.push_back(core("open_vemora", {kApp, kState}, [](const CommandCall& c) {
    c.result(ide::open_ide(c.app, *c.state, std::nullopt));
  }));
  t.push_back(core_blocking("pair_this_computer", {{"code", K::String}, kApp, kState},
                            [](const CommandCall& c) {
                              c.result(runner_link::pair_computer(c.text("code"), c.app, *c.state));
                            }));
  // Takes no argument, so the settings come from the runner state when there is one.
  t.push_back(core("cloud_pairing_status", {}, [](const CommandCall& c) {
    auto runner = c.states.tryState<runner_link::RunnerState>();
    c.value(runner_link::read_pairing_status(runner ? runner->settings : base::Environment()));
  }));
  for (std::string_view name : {"start_provider_login", "logout_provider"}) {
    t.push_back(
        core_blocking(name, {{"provider", K::String}, kState}, [name](const CommandCall& c) {
          const std::string& p = c.text("provider");
          auto r = name == "start_provider_login"
                       ? companion::provider_login(p, c.state->host, c.state->token)
                       : companion::provider_logout(p, c.state->host, c.state->token);
          if (r) return c.done();
          c.fail(r.error().message());
        }));
  }
  t.push_back(
      palette("palette_search", {kApp, kState, {"query", K::String}, {"shelf", K::OptString}}));
  // A run can wait on the network (a note, a board task: up to 6 s), never on the IPC thread.
  t.push_back(row("palette_run",
                  {kApp, kState, {"id", K::String}, {"query", K::String}, {"alt", K::Bool}},
                  CommandKind::Blocking, CommandOwner::Palette));
  t.push_back(palette("palette_dismiss", {kApp}));
  t.push_back(core("palette_copy", {{"text", K::String}}, [](const CommandCall& c) {
    // This build never writes the clipboard: the text is dropped.
    c.fail("Could not write to the clipboard");
  }));
  t.push_back(
      core("boot_info", {kState}, [](const CommandCall& c) { c.value(ide::boot_info(*c.state)); }));
  t.push_back(core_async("cloud_reachable", {kState}, [](const CommandCall& c) {
    shell::Invoke call = c.call;
    ide::cloud_reachable(c.app, *c.state, [call](bool ok) { call.resolve(ok); });
  }));
  t.push_back(core("update_status", {kApp}, [](const CommandCall& c) {
    c.value(updater::current_update_status(c.app, c.states));
  }));
  t.push_back(core_async("update_check", {kApp}, [](const CommandCall& c) {
    update_run(c, updater::UpdateTrigger::Report, false);
  }));
  t.push_back(core_async("update_install", {kApp, {"force", K::OptBool}}, [](const CommandCall& c) {
    update_run(c, updater::UpdateTrigger::Install, c.opt_flag("force").value_or(false));
  }));
  t.push_back(core_async("check_app_updates", {kApp}, [](const CommandCall& c) {
    update_run(c, updater::UpdateTrigger::Interactive, false);
  }));
  // The program starts again instead of answering.
  t.push_back(core("update_relaunch", {kApp}, [](const CommandCall& c) { c.app.restart(); }));
  t.push_back(core("update_set_auto", {kApp, {"automatic", K::Bool}}, [](const CommandCall& c) {
    updater::update_set_auto(c.app, c.states, c.flag("automatic"));
    c.done();
  }));
  t.push_back(core_async("pick_folder", {kApp}, [](const CommandCall& c) {
    shell::Invoke call = c.call;
    ide::pick_folder(c.app, c.app, [call](std::optional<std::string> path) {
      call.resolve(path ? Json(*path) : Json(nullptr));
    });
  }));
  t.push_back(
      core("browser_open", {kApp, kId, {"url", K::String}, kRect}, [](const CommandCall& c) {
        c.result(browser::browser_open(c.app, c.u32("id"), c.text("url"), c.rect("rect")));
      }));
  t.push_back(core("browser_rect", {kApp, kId, kRect}, [](const CommandCall& c) {
    c.result(browser::browser_rect(c.app, c.u32("id"), c.rect("rect")));
  }));
  t.push_back(core("browser_show", {kApp, kId, kRect}, [](const CommandCall& c) {
    c.result(browser::browser_show(c.app, c.app, c.u32("id"), c.rect("rect")));
  }));
  using ViewOp = browser::Outcome (*)(shell::Webviews&, uint32_t);
  const std::pair<std::string_view, ViewOp> viewOps[] = {
      {"browser_hide", &browser::browser_hide},
      {"browser_back", &browser::browser_back},
      {"browser_forward", &browser::browser_forward},
      {"browser_reload", &browser::browser_reload}};
  for (const auto& [name, op] : viewOps) {
    t.push_back(
        core(name, {kApp, kId}, [op](const CommandCall& c) { c.result(op(c.app, c.u32("id"))); }));
  }
  t.push_back(core("browser_close", {kApp, kId}, [](const CommandCall& c) {
    c.result(browser::browser_close(c.app, c.app, c.u32("id")));
  }));
  t.push_back(core("browser_navigate", {kApp, kId, {"url", K::String}}, [](const CommandCall& c) {
    c.result(browser::browser_navigate(c.app, c.u32("id"), c.text("url")));
  }));
  t.push_back(core("browser_eval", {kApp, kId, {"script", K::String}}, [](const CommandCall& c) {
    c.result(browser::browser_eval(c.app, c.u32("id"), c.text("script")));
  }));
  t.push_back(core("browser_close_all", {kApp}, [](const CommandCall& c) {
    browser::browser_close_all(c.app, c.app);
    c.done();
  }));
  t.push_back(
      core_async("runner_fetch", {kState, {"request", K::Request}}, [](const CommandCall& c) {
        shell::Invoke call = c.call;
        auto state = c.state;
        bridge::runner_fetch(c.app.runtime(), *state, c.request("request"),
                             [call, state](bridge::Answer<Json> a) { bridge_answer(call, a); });
      }));
  t.push_back(core_blocking(
      "runner_stream_open", {kState, kBridge, {"path", K::String}, {"onEvent", K::Channel}},
      [](const CommandCall& c) {
        bridge_answer(c.call, bridge::open_runner_stream(*c.state, *c.bridge, c.text("path"),
                                                         to_channel(c.channel("onEvent"))));
      }));
  t.push_back(core("runner_stream_close", {kBridge, kId}, [](const CommandCall& c) {
    bridge::close_runner_stream(*c.bridge, c.u32("id"));
    c.done();
  }));
  t.push_back(core_blocking(
      "runner_socket_open", {kState, kBridge, {"path", K::String}, {"onEvent", K::Channel}},
      [](const CommandCall& c) {
        bridge_answer(c.call, bridge::open_runner_socket(*c.state, *c.bridge, c.text("path"),
                                                         to_channel(c.channel("onEvent"))));
      }));
  t.push_back(core("runner_socket_send", {kBridge, kId, {"data", K::String}, {"binary", K::Bool}},
                   [](const CommandCall& c) {
                     bridge_answer(
                         c.call, bridge::send_runner_socket(*c.bridge, c.u32("id"), c.text("data"),
                                                            c.flag("binary")));
                   }));
  t.push_back(core("runner_socket_close", {kBridge, kId}, [](const CommandCall& c) {
    bridge::close_runner_socket(*c.bridge, c.u32("id"));
    c.done();
  }));
  t.push_back(mox("voice_status", {kApp, kVoice}));
  t.push_back(mox("voice_set_muted", {kApp, kVoice, {"muted", K::Bool}}));
  t.push_back(
      core("voice_start", {kVoice}, [](const CommandCall& c) { c.fail(std::string(kNoVoice)); }));
  t.push_back(core("voice_cancel", {kVoice}, [](const CommandCall& c) { c.done(); }));
  t.push_back(mox("voice_stop", {kApp, kVoice}, CommandKind::Async));
  t.push_back(mox("voice_transcribe", {kApp, kVoice, {"pcm", K::String}, {"rate", K::U32}},
                  CommandKind::Async));
  t.push_back(mox("voice_install_model", {kApp, {"size", K::String}}, CommandKind::Async));
  t.push_back(mox("mox_pet_ready", {kApp}));
  t.push_back(mox("mox_pet_broken", {kApp, {"reason", K::String}}));
  t.push_back(mox("mox_pet_ask", {kApp, {"question", K::String}, {"shot", K::OptShot}},
                  CommandKind::Async));
  t.push_back(mox("mox_pet_listen", {kApp}));
  t.push_back(mox("mox_pet_hear", {kApp}, CommandKind::Async));
  t.push_back(mox("mox_pet_say", {kApp, {"text", K::String}}));
  t.push_back(mox("mox_pet_hush", {kApp}));
  t.push_back(mox("mox_pet_room", {kApp, {"width", K::Number}, {"height", K::Number}}));
  t.push_back(mox("mox_pet_focus", {kApp, {"on", K::Bool}}));
  t.push_back(mox("mox_pet_grab", {kApp}));
  t.push_back(mox("mox_pet_release", {kApp}));
  t.push_back(mox("mox_pet_poke", {kApp}));
  t.push_back(mox("mox_pet_state", {kApp}));
  t.push_back(mox("mox_pet_founder", {kApp, {"serial", K::OptU32}}));
  t.push_back(mox("mox_pet_ring", {kApp, {"from", K::String}}));
  t.push_back(mox("mox_pet_answer", {kApp}));
  t.push_back(palette("mox_pet_activate", {kApp}));
  t.push_back(
      core("open_desk_window", {kApp, kState, {"desk", K::String}}, [](const CommandCall& c) {
        c.result(windows::open_desk_window(c.app, c.app, *c.state, c.text("desk")));
      }));
  t.push_back(palette("clip_saved", {kApp, {"ok", K::Bool}, {"error", K::OptString}}));
  t.push_back(core("quit_answered", {kApp, {"quit", K::Bool}}, [](const CommandCall& c) {
    windows::quit_answered(c.app, c.flag("quit"));
    c.done();
  }));
  t.push_back(core("quit_working", {kApp}, [](const CommandCall& c) {
    windows::quit_working(c.app);
    c.done();
  }));
  return t;
}

const std::map<std::string_view, const CommandRow*>& rows_by_name() {
  static const auto index = [] {
    std::map<std::string_view, const CommandRow*> m;
    for (const auto& r : command_table()) m.emplace(r.name, &r);
    return m;
  }();
  return index;
}

// The body the row runs now: the core's, or the one its subsystem registered.
const CommandBody* body_of(const CommandRow& r) {
  if (r.owner == CommandOwner::Core) return &r.body;
  const auto& bodies = subsystem_hooks().bodies;
  auto it = bodies.find(r.name);
  return it == bodies.end() || !it->second ? nullptr : &it->second;
}

void run_row(shell::App& app, const CommandRow& r, const CommandBody& body,
             const shell::Invoke& call) {
  CommandCall c(app, app.states(), call);
  if (auto err = read_command_args(r, c)) return call.reject(*err);
  body(c);
}

}  // namespace

const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table = build_table();
  return table;
}

const ArgValue& CommandCall::find(std::string_view key) const {
  static const ArgValue kNone;
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return kNone;
}

const std::string& CommandCall::text(std::string_view key) const {
  return std::get<std::string>(find(key));
}
std::optional<std::string> CommandCall::opt_text(std::string_view key) const {
  const auto* v = std::get_if<std::string>(&find(key));
  return v ? std::optional<std::string>(*v) : std::nullopt;
}
bool CommandCall::flag(std::string_view key) const { return std::get<bool>(find(key)); }
std::optional<bool> CommandCall::opt_flag(std::string_view key) const {
  const auto* v = std::get_if<bool>(&find(key));
  return v ? std::optional<bool>(*v) : std::nullopt;
}
uint32_t CommandCall::u32(std::string_view key) const { return std::get<uint32_t>(find(key)); }
std::optional<uint32_t> CommandCall::opt_u32(std::string_view key) const {
  const auto* v = std::get_if<uint32_t>(&find(key));
  return v ? std::optional<uint32_t>(*v) : std::nullopt;
}
double CommandCall::number(std::string_view key) const { return std::get<double>(find(key)); }
const browser::Rect& CommandCall::rect(std::string_view key) const {
  return std::get<browser::Rect>(find(key));
}
const runner_bridge::BridgeRequest& CommandCall::request(std::string_view key) const {
  return std::get<runner_bridge::BridgeRequest>(find(key));
}
std::optional<Shot> CommandCall::shot(std::string_view key) const {
  const auto* v = std::get_if<Shot>(&find(key));
  return v ? std::optional<Shot>(*v) : std::nullopt;
}
const shell::Channel& CommandCall::channel(std::string_view key) const {
  return std::get<shell::Channel>(find(key));
}

void CommandCall::result(const std::expected<void, std::string>& r) const {
  if (r) {
    call.resolve(nullptr);
  } else {
    call.reject(r.error());
  }
}

std::optional<std::string> read_command_args(const CommandRow& row, CommandCall& out) {
  const std::string& name = out.call.command();
  auto frame = [&](std::string_view key, const std::string& reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
  };
  for (const ArgSpec& a : row.args) {
    switch (a.kind) {
      case ArgKind::App:
        continue;
      case ArgKind::State:
        if (auto e = inject(out.states, out.state, a.key, name)) return e;
        continue;
      case ArgKind::VoiceState:
        if (auto e = inject(out.states, out.voice, a.key, name)) return e;
        continue;
      case ArgKind::Bridge:
        if (auto e = inject(out.states, out.bridge, a.key, name)) return e;
        continue;
      default:
        break;
    }
    if (out.call.isBytes()) {
      return frame(a.key, fmt::format("command {} expected a value for key {} but the IPC call "
                                      "used a bytes payload",
                                      name, a.key));
    }
    const Json& args = out.call.args();
    auto it = args.is_object() ? args.find(std::string(a.key)) : args.end();
    bool absent = !args.is_object() || it == args.end();
    if (optional_kind(a.kind) && (absent || it->is_null())) {
      out.values.emplace_back(a.key, std::monostate{});
      continue;
    }
    if (absent) return frame(a.key, fmt::format("command {} missing required key {}", name, a.key));
    auto v = read_member(a.kind, *it);
    if (!v) return frame(a.key, v.error());
    if (a.kind == ArgKind::Channel) {
      auto ch = out.call.channel(*it);
      // Its own text, without the frame of argument errors.
      if (!ch) return ch.error().message();
      out.values.emplace_back(a.key, std::move(*ch));
      continue;
    }
    out.values.emplace_back(a.key, std::move(*v));
  }
  return std::nullopt;
}

bool dispatch_command(shell::App& app, const shell::Invoke& call) {
  const auto& index = rows_by_name();
  auto it = index.find(call.command());
  if (it == index.end()) return false;
  const CommandRow& r = *it->second;
  const CommandBody* body = body_of(r);
  if (body == nullptr) return false;
  // Off the IPC thread the whole call moves into the task, argument errors included; nothing
  // keeps its handle.
  switch (r.kind) {
    case CommandKind::Sync:
      run_row(app, r, *body, call);
      break;
    case CommandKind::Async:
      app.runtime().spawn([&app, &r, body = *body, call] { run_row(app, r, body, call); });
      break;
    case CommandKind::Blocking:
      app.runtime().spawnBlocking([&app, &r, body = *body, call] { run_row(app, r, body, call); });
      break;
  }
  return true;
}

shell::InvokeHandler invoke_handler(std::shared_ptr<const CommandApp> served) {
  return [served = std::move(served)](const shell::Invoke& call) {
    shell::App* app = served->app.load();
    return app != nullptr && dispatch_command(*app, call);
  };
}

}  // namespace desktop::commands
