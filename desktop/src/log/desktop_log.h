#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/shell/app_process.h"

namespace desktop::log {

// One line of the program's own log: echoed on standard error, then appended with a UTC stamp to
// "desktop.log" in the application's log folder, which starts afresh once it has grown past
// 1,000,000 bytes. Never fails in a way the caller sees.
void append_desktop_log(shell::Process& process, std::string_view message);

// The same against a given folder (none: standard error only) and clock, for the callers above
// and for tests.
void append_desktop_log_in(const std::optional<std::filesystem::path>& logDir,
                           std::string_view message, int64_t unixSeconds);

// "YYYY-MM-DD HH:MM:SS" in UTC for whole seconds since the epoch; before the epoch reads as 0.
std::string desktop_log_stamp(int64_t unixSeconds);

inline constexpr std::uintmax_t kDesktopLogLimit = 1'000'000;

}  // namespace desktop::log
