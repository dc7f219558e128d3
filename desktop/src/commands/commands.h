#pragma once

// The program's IPC command table: the 64 commands the pages call by name, the arguments each
// reads in order (the injected app and managed state, and the payload's members by kind), whether
// it runs at once or as a runtime task, and its body.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/src/browser/browser_views.h"
#include "desktop/src/commands/hooks.h"
#include "desktop/src/runner_bridge/bridge_request.h"
#include "desktop/src/runner_bridge/bridge_state.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app.h"
#include "desktop/src/shell/ipc.h"

namespace desktop::commands {

// The voice module's managed state; this build has no voice, so it holds only where the mute
// marker is (mox_pet::voice_mute_marker), none without a home folder.
struct VoiceState {
  std::optional<std::filesystem::path> mute_marker;
};

// A picture that may come with a question to MOX.
struct Shot {
  std::string mime;
  std::string data;
};

enum class ArgKind {
  App,
  State,       // RunnerState
  VoiceState,  // injected as `state` too
  Bridge,
  String,
  OptString,
  Bool,
  OptBool,
  U32,
  OptU32,
  Number,
  Rect,
  Request,  // BridgeRequest
  OptShot,
  Channel,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// Sync runs on the IPC thread, which takes the pages' calls in order, so it must be quick (a
// keystroke of a terminal waits behind it); Async is a short runtime task; Blocking, a call that
// waits on the network or a process, runs on a blocking thread of the runtime.
enum class CommandKind { Sync, Async, Blocking };
// Whose body the command runs: the core's here, or one that the palette or MOX registers in
// `subsystem_hooks().bodies`; until it does, the dispatcher does not take the name.
enum class CommandOwner { Core, Palette, Mox };

struct CommandRow {
  std::string_view name;
  std::vector<ArgSpec> args;
  CommandKind kind = CommandKind::Sync;
  CommandOwner owner = CommandOwner::Core;
  CommandBody body;  // the core's bodies
};

const std::vector<CommandRow>& command_table();

using ArgValue = std::variant<std::monostate, std::string, bool, uint32_t, double, browser::Rect,
                              runner_bridge::BridgeRequest, Shot, shell::Channel>;

// One call with its arguments read, as a body sees it. Absent optional arguments read as none.
class CommandCall {
 public:
  CommandCall(shell::App& app, shell::StateBag& states, const shell::Invoke& call)
      : app(app), states(states), call(call) {}

  shell::App& app;
  // For a body whose state may be registered after the table was built.
  shell::StateBag& states;
  const shell::Invoke& call;
  std::shared_ptr<runner_link::RunnerState> state;
  std::shared_ptr<VoiceState> voice;
  std::shared_ptr<runner_bridge::BridgeState> bridge;

  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint32_t> opt_u32(std::string_view key) const;
  double number(std::string_view key) const;
  const browser::Rect& rect(std::string_view key) const;
  const runner_bridge::BridgeRequest& request(std::string_view key) const;
  std::optional<Shot> shot(std::string_view key) const;
  const shell::Channel& channel(std::string_view key) const;

  // Answers: null, a value, an error text, or a body's result.
  void done() const { call.resolve(nullptr); }
  void value(shell::Json v) const { call.resolve(std::move(v)); }
  void fail(const std::string& error) const { call.reject(error); }
  void result(const std::expected<void, std::string>& r) const;
  template <typename T>
  void result(const std::expected<T, std::string>& r) const {
    if (r) {
      call.resolve(*r);
    } else {
      call.reject(r.error());
    }
  }

  std::vector<std::pair<std::string_view, ArgValue>> values;

 private:
  const ArgValue& find(std::string_view key) const;
};

// Reads the row's arguments in order into `out`; the first that cannot be read gives the text
// the call is answered with.
std::optional<std::string> read_command_args(const CommandRow& row, CommandCall& out);

// The dispatcher over the table on `app`: true when the name is taken (answered now, or from a
// task), false for any other name, which the shell answers "Command {name} not found".
bool dispatch_command(shell::App& app, const shell::Invoke& call);

// The app the command table serves, set by the program's setup hook; until then none, and every
// call is left to the shell.
struct CommandApp {
  std::atomic<shell::App*> app{nullptr};
};

// The dispatcher the entry registers, acting on the app in `served`.
shell::InvokeHandler invoke_handler(std::shared_ptr<const CommandApp> served);

}  // namespace desktop::commands
