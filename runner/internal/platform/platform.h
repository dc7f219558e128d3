#pragma once

// The commands that differ by operating system. This build runs on Linux: /bin/sh for the
// system shell, the user's $SHELL (else /bin/sh) as the interactive shell, and a kill of the
// process group where Windows would run taskkill.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/proc/process.h"

namespace runner::platform {

struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};

// Runs the whole command line through the system shell: /bin/sh -c <line>.
ShellCommand Shell(const std::string& commandLine);

// The program of the interactive shell: `shell` (the SHELL setting) when not empty, else /bin/sh.
std::string DefaultShell(std::string_view shell);
std::string defaultShell(std::string_view shell);

// Marks the child to start in a process group of its own, so that its pid serves as the group's
// id for KillGroup. base::proc already starts every child that way; this states the intent at
// the call site.
void StartInOwnGroup(base::proc::Command& cmd);

// Ends the process and every descendant that stayed in its group. A pid of 0 or less is not acted
// on. The failure of the kill (as when the group is already gone) is given back.
base::Status KillGroup(pid_t pid);
base::Status killGroup(pid_t pid);

}  // namespace runner::platform
