#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/shell/app.h"

namespace desktop::lib {

// One line of the program's own log: echoed on standard error, then appended with a UTC stamp to
// "desktop.log" in the application's log folder, which starts afresh once it has grown past
// 1,000,000 bytes. Never fails in a way the caller sees.
void append_desktop_log(shell::App& app, std::string_view message);

// The same against a given folder (none: standard error only) and clock, for the callers above
// and for tests.
void append_desktop_log_in(const std::optional<std::filesystem::path>& logDir,
                           std::string_view message, int64_t unixSeconds);

// "YYYY-MM-DD HH:MM:SS" in UTC for whole seconds since the epoch; before the epoch reads as 0.
std::string desktop_log_stamp(int64_t unixSeconds);

inline constexpr std::uintmax_t kDesktopLogLimit = 1'000'000;

// Restores, shows and focuses a window, in that order, each step tried even when one before it
// failed. Posts the work to the main thread and returns at once.
void bring_window_forward(shell::App& app, std::string_view label);

}  // namespace desktop::lib
