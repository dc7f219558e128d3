#include "runner/internal/platform/platform.h"

#include <signal.h>

namespace runner::platform {

ShellCommand Shell(const std::string& commandLine) { return {"/bin/sh", {"-c", commandLine}}; }

std::string defaultShell(std::string_view shell) {
  return shell.empty() ? std::string("/bin/sh") : std::string(shell);
}

std::string DefaultShell(std::string_view shell) { return defaultShell(shell); }

void StartInOwnGroup(base::proc::Command&) {}

base::Status killGroup(pid_t pid) {
  if (pid <= 0) return {};
  return base::proc::killGroup(pid, SIGKILL);
}

base::Status KillGroup(pid_t pid) { return killGroup(pid); }

}  // namespace runner::platform
