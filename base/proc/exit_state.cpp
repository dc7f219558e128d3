// How a process ended, in words, and signals to whole process groups.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "base/proc/process.h"

namespace base::proc {

std::string signalName(int sig) {
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && static_cast<size_t>(sig) < std::size(names)) return names[sig];
  return fmt::format("signal {}", sig);
}

std::string ExitState::text() const {
  std::string s = exited ? fmt::format("exit status {}", code) : "signal: " + signalName(signal);
  if (coreDumped) s += " (core dumped)";
  return s;
}

Status killGroup(pid_t pgid, int sig) {
  if (pgid <= 1 || pgid == ::getpgrp()) {
    return fail(errorf("kill: refusing to signal process group {}", pgid));
  }
  if (::kill(-pgid, sig) != 0) return fail(sysError(fmt::format("kill -{}", pgid), errno));
  return {};
}

}  // namespace base::proc
