#pragma once

// The palette joined to the program: the snapshot of the runner state its sources read, the
// bodies of its commands, the actions its rows ask for, and the hooks through which the rest of
// the program reaches them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/palette/palette_item.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app.h"

namespace desktop::palette_commands {

// How long the hosted note and board task, and the end of a shell, may take.
inline constexpr std::chrono::milliseconds kHostedLimit{6000};
inline constexpr std::chrono::milliseconds kEndShellLimit{2500};

// What the sources of one command read, copied from the runner state one lock at a time.
palette::PaletteContext snapshot_palette_context(shell::Windows& windows,
                                                 runner_link::RunnerState& state);

// The body of `palette_search`.
palette::PaletteStatus search_palette(shell::Windows& windows, runner_link::RunnerState& state,
                                      std::string_view query,
                                      const std::optional<std::string>& shelf);

// The body of `palette_run`: the outcome of the hit's source carried out. A notice or failure
// shows the palette again and is answered in place of the outcome's message.
palette::PaletteRunAnswer run_palette_choice(shell::App& app, runner_link::RunnerState& state,
                                             std::string_view id, std::string_view query, bool alt);

// The body of `clip_saved`: the log gets only how the save ended; the whole text, which may
// carry clipboard content, goes to the palette page alone.
void report_clip_saved(shell::App& app, bool ok, const std::optional<std::string>& error);

// How an action ended: nothing more to tell, a text to show, or why it failed.
struct ItemResult {
  enum class Kind { Done, Notice, Failure };
  Kind kind = Kind::Done;
  std::string text;

  static ItemResult done() { return {}; }
  static ItemResult notice(std::string t) { return {Kind::Notice, std::move(t)}; }
  static ItemResult failure(std::string t) { return {Kind::Failure, std::move(t)}; }
  bool operator==(const ItemResult&) const = default;
};

ItemResult run_palette_item(shell::App& app, runner_link::RunnerState& state,
                            const palette::PaletteAction& action);

// The web app's "/terminals" in the window "surface", made on first use.
ItemResult open_surface(shell::App& app, runner_link::RunnerState& state, std::string_view path,
                        std::string_view focus);

// DELETE of one live shell on the local runner.
ItemResult end_shell(runner_link::RunnerState& state, std::string_view workspace,
                     std::string_view shell);

// A free-standing note and a quick board task on the hosted web app, with the service token of
// the program's settings.
ItemResult send_note(const base::Environment& settings, std::string_view web_base,
                     std::string_view text);
ItemResult send_board_task(const base::Environment& settings, std::string_view web_base,
                           std::string_view text);

// The palette's hooks and command bodies, put in place once before the program starts.
void install_palette_commands();

}  // namespace desktop::palette_commands
