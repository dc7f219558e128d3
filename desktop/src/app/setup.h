#pragma once

// The setup step: once the event loop is ready, the tray and menus, the data folder and token,
// the runner settled, the managed state registered, the background work started, and the main
// window shown, kept hidden or the palette opened as the start's flags say.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app.h"

namespace desktop::app {

// What setup takes from outside the app: where the runner listens, the process arguments and the
// program's settings.
struct SetupInputs {
  runner_link::RunnerHost host;
  std::vector<std::string> args;
  base::Environment settings;
};

// The setup hook of the program.
base::Status setup_app(shell::App& app, const base::Environment& settings);
base::Status setup_app_with(shell::App& app, const SetupInputs& in);

// Moves the first older data folder ("sh.vemora.desktop", then "sh.vemora.companion") that sits
// beside `dir` into its place, unless `dir` already exists.
void migrate_state_dir(const std::filesystem::path& dir);

// Brings the window "main" forward when there is one.
void show_main_window(shell::App& app);

// The value of VEMORA_DICTATION_HOTKEY as set (none when missing or not UTF-8), or "Alt+D".
std::string dictation_hotkey_or_default(const std::optional<std::string>& value);

// A thread that only sleeps for the life of the program; managed, it ends with the app.
void spawn_keepalive_thread(shell::StateBag& states);

}  // namespace desktop::app
