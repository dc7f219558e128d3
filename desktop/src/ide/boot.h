#pragma once

// What the pages ask while they start and when the person opens a local folder.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app_dialogs.h"
#include "desktop/src/shell/app_process.h"
#include "desktop/src/shell/json.h"

namespace desktop::ide {

inline constexpr std::chrono::milliseconds kCloudProbeLimit{2500};

// True when one of the process's arguments (the program path included) equals `flag` exactly.
bool has_cli_flag(std::string_view flag);
// The process's arguments, the program path first.
std::vector<std::string> process_args();

// {"webBase", "autoOpen"}: autoOpen is false when an argument is exactly "--palette" or
// "--background".
shell::Json boot_info(const std::vector<std::string>& args, std::string_view webBase);
shell::Json boot_info(runner_link::RunnerState& state);

// The chooser's answer as the page gets it: a path as text (invalid UTF-8 as U+FFFD), a file
// address as the path it names, another address as it is.
std::string folder_answer_text(std::string_view answer);

// Shows the folder chooser on a blocking thread; `done` gets the path, or none when the person
// cancelled or the wait failed.
void pick_folder(shell::Process& process, shell::Dialogs& dialogs,
                 std::function<void(std::optional<std::string>)> done);

// One GET of the web base by a fresh client within the limit: true for a status below 400 after
// the client's redirects.
bool probe_web_base(const std::string& url, std::chrono::milliseconds limit = kCloudProbeLimit);
void cloud_reachable(shell::Process& process, runner_link::RunnerState& state,
                     std::function<void(bool)> done);

}  // namespace desktop::ide
