#pragma once

// Pairing this computer with the hosted control service: the code is checked, kept pending, and
// the runner replaced so that the next one starts as a node with it.

#include <expected>
#include <string>
#include <string_view>

#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app_process.h"

namespace desktop::runner_link {

// 64 hexadecimal digits, ".", then at least 32 ASCII letters, digits, "-" or "_".
bool is_pairing_code(std::string_view trimmed);

std::expected<void, std::string> pair_computer(std::string_view code, shell::Process& process,
                                               RunnerState& state);

// Whether ~/.vemora/node.json exists; its content is never read.
bool read_pairing_status(const base::Environment& settings);

}  // namespace desktop::runner_link
