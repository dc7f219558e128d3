#pragma once

// What both executors share about starting a tool.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/proc/process.h"

namespace runner::executor {

// A command for `argv` in `workDir` with the cleaned environment; the prompt goes in on standard
// input, so it can never be read as an option and is not limited by the size of one argument.
base::proc::Command toolCommand(std::vector<std::string> argv, const std::string& workDir,
                                std::string prompt);

// The text of a run that did not succeed: the context's error when the tool was ended for it,
// else why it could not start or how it ended.
std::string failureText(const base::proc::Outcome& o, const base::Context& ctx);

}  // namespace runner::executor
