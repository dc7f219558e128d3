#pragma once

// Looking after the runner once the program has one: the watch of an adopted runner, the
// restart of a started one that died, and the one operation that swaps the runner.

#include <cstdint>
#include <expected>
#include <string>

#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app_process.h"

namespace desktop::runner_link {

// Both threads belong to `generation` and end at their next check once it has moved on, or once
// the app's state has ended. The restart comes from a child's end, which may precede the state's
// registration: it looks the state up then.
void spawn_adopted_runner_watch(shell::Process& process, std::shared_ptr<RunnerState> state,
                                uint64_t generation);
void spawn_runner_restart(shell::Process& process, uint64_t generation);

// Asks the runner to replace itself; when it will not, ends or stops it and starts a new one
// (taking the pending pairing code). The error is a start error's text.
// Replacements take turns on `state.replace_mu`.
std::expected<void, std::string> replace_runner(shell::Process& process, RunnerState& state);
// The same for a caller that already holds `state.replace_mu`.
std::expected<void, std::string> replace_runner_in_turn(shell::Process& process,
                                                        RunnerState& state);

// The tray's stop item: ends the program's own runner, or the resident one. Blocks (the resident
// is given up to 12 s); never on the windowing thread.
void stop_runner(RunnerState& state);

// The program is ending: no runner thread acts any more, and the runner keeps running.
void release_runner_on_exit(RunnerState& state);

}  // namespace desktop::runner_link
