#pragma once

// The page commands of the IDE hand-off, the quit question, desk windows, browser views and the
// start-up probes, with the argument reading every command of the table shares.

#include "desktop/src/shell/app.h"
#include "desktop/src/shell/ipc.h"

namespace desktop::lib {

// True when the command is one of these (it is then answered, now or from a task).
bool ide_command(shell::App& app, const shell::Invoke& call);

}  // namespace desktop::lib
