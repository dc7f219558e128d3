#pragma once

// One step of a benchmark in a child process of its own, so that its peak memory is its own:
// the wall time from start to end, and the child's peak resident memory.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

#include "bench/support/verdict.h"

namespace bench {

struct Measured {
  bool ok = false;
  double ms = 0;    // what the step timed itself, or the child's whole life for a program
  long peakKb = 0;  // the child's peak resident memory
};

// Runs `step` in a forked child; the step answers the milliseconds it measured, or < 0 on failure.
inline Measured measuredChild(const std::function<double()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    double ms = step();
    (void)!::write(fds[1], &ms, sizeof ms);
    ::_exit(ms < 0 ? 1 : 0);
  }
  ::close(fds[1]);
  double ms = -1;
  if (::read(fds[0], &ms, sizeof ms) != sizeof ms) ms = -1;
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) return {};
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0 && ms >= 0, ms, ru.ru_maxrss};
}

// Runs a program with its output thrown away; its time is from start to end.
inline Measured measuredProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) return {};
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, ms, ru.ru_maxrss};
}

template <class F>
double timedMs(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The heading of a benchmark's figures, and the step that has no goal; false when the peer or
// that step did not run.
// The benchmark whose rows report() prints, set by reportPeer.
inline std::string& reportedName() {
  static std::string name;
  return name;
}

inline bool reportPeer(const char* what, int lines, const Measured& tail, const char* first,
                       const Measured& m) {
  reportedName() = what;
  if (!tail.ok) {
    std::fprintf(stderr, "bench %s: tail did not run\n", what);
    return false;
  }
  std::printf("%s: %d lines, newest 10 against tail -n 10 (%.2f ms, %ld KiB peak)\n", what, lines,
              tail.ms, tail.peakKb);
  std::printf("  %-28s %9.2f ms %8ld KiB peak (no goal: one pass that builds the index) %s\n",
              first, m.ms, m.peakKb, m.ok ? "" : "FAILED");
  if (m.ok) {
    figureOnly(std::string(what) + " " + first, figure("%.2f ms", m.ms),
               figure("%.2f ms (tail -n 10)", tail.ms), tail.ms > 0 ? m.ms / tail.ms : 0.0);
  }
  return m.ok;
}

// A step's figures beside the peer's, and whether they are within the goal: at most `timeTimes`
// the peer's time and `extraKb` above its peak memory.
inline bool report(const char* name, const Measured& m, const Measured& peer, double timeTimes,
                   long extraKb) {
  bool ok = m.ok && m.ms <= peer.ms * timeTimes && m.peakKb <= peer.peakKb + extraKb;
  std::printf("  %-28s %9.2f ms (%.2fx tail) %8ld KiB peak (tail %ld KiB) %s\n", name, m.ms,
              peer.ms > 0 ? m.ms / peer.ms : 0.0, m.peakKb, peer.peakKb, ok ? "ok" : "MISS");
  char goal[96];
  std::snprintf(goal, sizeof goal, "<= %.0fx tail, <= tail + %ld KiB", timeTimes, extraKb);
  return verdict(reportedName() + " " + name,
                 figure("%.2f ms", m.ms) + " " + std::to_string(m.peakKb) + " KiB",
                 figure("%.2f ms", peer.ms) + " " + std::to_string(peer.peakKb) + " KiB",
                 peer.ms > 0 ? m.ms / peer.ms : 0.0, goal, ok);
}

}  // namespace bench
