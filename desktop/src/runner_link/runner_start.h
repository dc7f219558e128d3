#pragma once

// Starting the program's own runner beside it, and carrying its output.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app_process.h"
#include "desktop/src/shell/child.h"

namespace desktop::runner_link {

// The browser origins the runner lets in: the two hosted ones, the two development servers on
// 5173 and 5199, and the program's own page origin in its custom-scheme and http forms.
std::string runner_allowed_origins();

// The runner's environment: the program's settings with the runner's variables set in order,
// the service token and its control address when there is one, and a pairing code when given.
std::vector<std::string> runner_environment(const base::Environment& settings,
                                            const RunnerHost& host, const std::string& token,
                                            const std::filesystem::path& workspaces_dir,
                                            const std::string& web_base,
                                            const std::optional<std::string>& pair_code);

// "node", "--control" and the web base when this computer is paired or a code waits; else none.
std::vector<std::string> runner_arguments(const base::Environment& settings,
                                          const std::string& web_base,
                                          const std::optional<std::string>& pair_code);

// VEMORA_M2M_TOKEN of the program's settings, else ~/.vemora/m2m.token; blank counts as none.
std::optional<std::string> service_token(const base::Environment& settings);

// The runner program that ships beside this one.
base::Result<std::filesystem::path> resolve_runner_program();

// Starts the runner for `generation` with its output carried by `pump_runner_output`. Errors are
// "Create workspaces: ", "Resolve runner: " or "Start local runner: " with the cause.
std::expected<std::unique_ptr<shell::Child>, std::string> start_runner(
    shell::Process& process, const base::Environment& settings, const RunnerHost& host,
    const std::string& token, const std::filesystem::path& workspaces_dir,
    const std::string& web_base, const std::optional<std::string>& pair_code, uint64_t generation);

// The output handler of a started runner: its standard error lines are echoed behind "runner: ";
// its end starts the restart thread for `generation`.
shell::Child::Handler pump_runner_output(shell::Process& process, uint64_t generation);

}  // namespace desktop::runner_link
