#pragma once

// The six bridge commands as the program's command dispatch runs them: arguments read from the
// page's call, managed state looked up, the body run and its answer sent.

#include <string_view>

#include "desktop/src/shell/app.h"
#include "desktop/src/shell/ipc.h"

namespace desktop::runner_bridge {

bool is_bridge_command(std::string_view name);

// True when the call names a bridge command; it is then answered (runner_fetch later, from a
// task of the app's runtime).
bool invoke_bridge_command(shell::App& app, const shell::Invoke& call);

}  // namespace desktop::runner_bridge
