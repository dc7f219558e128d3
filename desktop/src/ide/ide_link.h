#pragma once

// The hand-off of the runner's address and token to the web IDE in the main window, the
// sign-in link that lands there, and the gate for the web base a person may set.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app.h"

namespace desktop::ide {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space is "+", every
// other byte "%XX".
std::string form_encode(std::string_view text);

std::string build_ide_url(std::string_view base, std::string_view token, std::string_view hotkey,
                          std::string_view version, const std::optional<std::string>& extra);

// Restores, shows and focuses a window, in that order, each step tried even when one before it
// failed. Posts the work to the main thread and returns at once.
void bring_window_forward(shell::Windows& windows, std::string_view label);

// Loads the IDE address into the main window and brings it forward. The error text is the
// page's answer.
std::expected<void, std::string> open_ide(shell::App& app, runner_link::RunnerState& runner,
                                          const std::optional<std::string>& extra);

// What the console says after a load of the web IDE failed: the address without its fragment
// (which carries the token) and the engine's reason, with any copy of `token` cut out.
std::string console_notice_text(std::string_view url, std::string_view reason,
                                std::string_view token);

// The console's address as the program sends the main window there: "#notice=" and the encoded
// text when there is one, else "#stay"; either keeps the page from handing the window to the IDE
// on its own.
std::string console_address_with_notice(std::string_view console, std::string_view notice);

// A failed load in the main window's own view that was not the program's own page: the main
// window goes back to the console, which says why, and comes forward. True when it does.
bool on_load_failed(shell::App& app, const shell::LoadFailure& failure);

// Sends the main window back to the console page (the address setup recorded, else the
// program's "index.html") with `notice` when there is one, and brings it forward. Without a
// notice a window that shows the console already is only brought forward.
void show_console(shell::App& app, std::string_view notice = {});

// "authcode=" and the code of a sign-in link, or none.
std::optional<std::string> auth_code_from_link(std::string_view link);

// The links of one deep-link event: any of them brings the IDE forward; the first with a good
// code reopens it with that code.
void on_deep_link(shell::App& app, const std::vector<std::string>& links);

// Two hosted web-app hosts, and the local development servers on 5173 and 5199. The address in
// normalised form without its fragment, or none.
std::optional<std::string> allowed_web_base(std::string_view text);

// The web base of this start: VEMORA_WEB_URL of the program's settings when allowed_web_base
// accepts it, else the built-in one. The access check and the hand-off both take it from here.
std::string web_base_from_env(const base::Environment& env);

// The palette hotkey as the runner state holds it; empty when none is set.
std::string palette_hotkey_text(runner_link::RunnerState& runner);

}  // namespace desktop::ide
