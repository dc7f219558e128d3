// The real fh-runner, as its own process, with 1,000 keep-alive connections that have each had
// one answer and then sit idle, all closed at once by the client: the threads and resident
// memory they add while open (a few KiB each at most, no thread), the threads the runner starts
// while they go (every thread id seen under /proc/<pid>/task that was not there before) and
// whether its resident memory comes back to what it was before they opened.
//
//   bench_idle_connections [connections]   (default 1000; RUNNER_BIN names another runner)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/runner_proc.h"
#include "bench/support/verdict.h"

namespace {

using namespace std::chrono_literals;

// Resident memory may differ by a few pages of allocator state; more than this is memory kept.
constexpr double kMemoryBackSlackMiB = 1.0;
// What one idle connection may hold in the runner while it waits for its next request.
constexpr double kPerConnectionKiB = 4.0;

const char* verdict(bool met) { return met ? "MET" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  int conns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-idle-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  int status = 0;
  {
    int port = bench::freePort();
    bench::Child runner({bench::runnerBin(VEMORA_RUNNER_BIN)}, bench::runnerEnv(dir, port),
                        dir + "/runner.log");
    if (!bench::waitHealthy(runner, port, 30s)) {
      std::printf("bench/idle_connections: FAILED: the runner did not answer /healthz (see %s)\n",
                  (dir + "/runner.log").c_str());
      return 1;
    }
    const pid_t pid = runner.pid();
    std::this_thread::sleep_for(500ms);
    long t0 = bench::threads(pid), r0 = bench::rssKb(pid);

    std::vector<int> fds;
    for (int i = 0; i < conns; ++i) {
      int fd = bench::connectLoopback(port);
      if (fd < 0 || !bench::getOk(fd, "/healthz", true)) {
        std::printf("bench/idle_connections: FAILED: connection %d got no answer\n", i + 1);
        status = 1;
        if (fd >= 0) ::close(fd);
        break;
      }
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    long t1 = bench::threads(pid), r1 = bench::rssKb(pid);
    std::set<long> before = bench::taskIds(pid);

    for (int fd : fds) ::close(fd);
    // Every thread that lives while the closes are handled, however briefly it lives.
    std::set<long> seen;
    auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      for (long tid : bench::taskIds(pid)) seen.insert(tid);
    }
    size_t started = 0;
    for (long tid : seen) started += before.count(tid) == 0;
    std::this_thread::sleep_for(500ms);
    long t2 = bench::threads(pid), r2 = bench::rssKb(pid);
    bool answers = bench::healthy(port);
    std::string load = bench::loadAverage();

    double keptMiB = (r2 - r0) / 1024.0;
    double eachKiB =
        fds.empty() ? 0 : static_cast<double>(r1 - r0) / static_cast<double>(fds.size());
    bool noThread = started == 0;
    bool noThreadOpen = t1 <= t0;
    bool small = eachKiB <= kPerConnectionKiB;
    bool memoryBack = keptMiB <= kMemoryBackSlackMiB;
    std::printf(
        "idle connections: %zu keep-alive connections to fh-runner closing at once [%s]\n"
        "  runner threads %ld at rest, %ld with them open, %ld after; resident %.1f MiB at rest, "
        "%.1f MiB open, %.1f MiB after\n",
        fds.size(), load.c_str(), t0, t1, t2, r0 / 1024.0, r1 / 1024.0, r2 / 1024.0);
    std::printf("  threads added while they are open: %ld, goal none: %s\n", t1 - t0,
                verdict(noThreadOpen));
    std::printf("  memory an idle connection holds: %.2f KiB, goal <= %.0f KiB: %s\n", eachKiB,
                kPerConnectionKiB, verdict(small));
    std::printf("  threads started while they closed: %zu, goal none: %s\n", started,
                verdict(noThread));
    std::printf("  memory kept after: %+.1f MiB, goal back (within %.0f MiB): %s\n", keptMiB,
                kMemoryBackSlackMiB, verdict(memoryBack));
    bench::verdict("idle_connections threads open", std::to_string(t1 - t0), "-", 0, "0",
                   noThreadOpen);
    bench::verdict("idle_connections memory each", bench::figure("%.2f KiB", eachKiB), "-", 0,
                   bench::figure("<= %.0f KiB", kPerConnectionKiB), small);
    bench::verdict("idle_connections threads started", std::to_string(started), "-", 0, "0",
                   noThread);
    bench::verdict("idle_connections memory kept", bench::figure("%+.1f MiB", keptMiB), "-", 0,
                   bench::figure("<= %.0f MiB", kMemoryBackSlackMiB), memoryBack);
    if (!answers) std::printf("bench/idle_connections: FAILED: no answer after the closes\n");
    if (!noThread || !noThreadOpen || !small || !memoryBack || !answers) status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
