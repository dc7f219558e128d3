#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace desktop::shell {

// Turns the shell's accelerator syntax ("CmdOrCtrl+Alt+Q", "Alt+Space", "Shift+CmdOrCtrl+N")
// into GTK's ("<Control><Alt>q"). CmdOrCtrl is Control here; Cmd, Super and Meta are the Super
// key. Exactly one key, after any number of modifiers; names are matched without regard to case.
base::Result<std::string> gtkAccelerator(std::string_view accelerator);

}  // namespace desktop::shell
