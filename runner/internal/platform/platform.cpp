#include "runner/internal/platform/platform.h"

#include <signal.h>

#include "base/env.h"

namespace runner::platform {

ShellCommand Shell(const std::string& commandLine) { return {"/bin/sh", {"-c", commandLine}}; }

std::string defaultShell() { return base::envOr("SHELL", "/bin/sh"); }

std::string DefaultShell() { return defaultShell(); }

void StartInOwnGroup(base::proc::Command&) {}

base::Status killGroup(pid_t pid) {
  if (pid <= 0) return {};
  return base::proc::killGroup(pid, SIGKILL);
}

base::Status KillGroup(pid_t pid) { return killGroup(pid); }

}  // namespace runner::platform
