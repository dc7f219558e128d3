#pragma once

// Places where the entry calls parts of the program that land with later work. Each hook does
// the least that keeps the program whole today and names what replaces it.

#include <string>

#include "desktop/src/lib/runner_state.h"
#include "desktop/src/lib/window_events.h"
#include "desktop/src/shell/builder.h"

namespace desktop::lib {

// The IPC command table; until it lands no command is known and every call answers
// "Command {name} not found".
bool invoke_handler(const shell::Invoke& call);

// Application-menu choices: nothing yet.
void on_app_menu_event(shell::App& app, const std::string& id);

// The setup step: until it lands whole, it settles the runner (token, decision, `RunnerState`,
// watch and stale notice), then the start flags decide whether the main window is brought
// forward.
base::Status setup_app(shell::App& app);
// Its two halves.
base::Status setup_runner(shell::App& app, const RunnerHost& host);
void setup_windows(shell::App& app);
// The updater's state and schedule, and the companion poller.
void setup_background(shell::App& app);

// Parts of the second-start and exit callbacks that need the runner state and the palette.
void second_instance_open_palette(shell::App& app);
void second_instance_open_ide(shell::App& app);
// Raises the runner generation and lets go of the runner, which keeps running.
void release_runner_on_exit(shell::App& app);

}  // namespace desktop::lib
