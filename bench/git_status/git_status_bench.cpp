// GET git/status of a real fh-runner, over HTTP, on a repository of 5,000 files with 200 changed
// (150 edited, 50 new), against one plain `git status --porcelain=v2 --branch
// --untracked-files=all`, measured in turn in the same run (which of the two goes first alternates)
// and pinned alike: the bench pins itself to two of the CPUs it may use before it starts either,
// so the runner and git inherit the same two. Goal: the route within 1.5 times the one command.
// Prints MET or MISSED and exits 1 on a miss.
//
//   bench_git_status [--rounds N]   (default 15; the median round counts)

#include <fmt/format.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/proc/process.h"
#include "bench/support/git_sandbox.h"
#include "bench/support/runner_http.h"
#include "bench/support/verdict.h"

namespace {

using bench::git;

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 5000;
constexpr int kEdited = 150;
constexpr int kNew = 50;

std::string fileText(int i, bool edited) {
  std::string s;
  for (int line = 0; line < 20; ++line) s += fmt::format("file {} line {}\n", i, line);
  if (edited) s += "one more line\n";
  return s;
}

// The first two CPUs of those the process may use; how many it kept.
int pinToTwo() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  cpu_set_t two;
  CPU_ZERO(&two);
  int kept = 0;
  for (int c = 0; c < CPU_SETSIZE && kept < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &two);
      ++kept;
    }
  }
  return ::sched_setaffinity(0, sizeof two, &two) == 0 ? kept : 0;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  int cpus = pinToTwo();
  // git cut off from the machine's configuration.
  std::string root = bench::gitSandbox("vemora-gitbench");
  if (root.empty()) return 1;
  std::string repo = root + "/ws/repo";
  for (int i = 0; i < kFiles; ++i) {
    std::string p = fmt::format("{}/d{:02}/f{:04}.txt", repo, i % 50, i);
    (void)base::fs::makeDirAll(base::fs::dirName(p));
    (void)base::fs::writeFileAtomic(p, fileText(i, false), 0644);
  }
  if (!git(repo, {"init", "-q"}) || !git(repo, {"add", "-A"}) ||
      !git(repo, {"commit", "-qm", "files"})) {
    return 1;
  }
  for (int i = 0; i < kEdited; ++i) {
    (void)base::fs::writeFileAtomic(fmt::format("{}/d{:02}/f{:04}.txt", repo, i % 50, i),
                                    fileText(i, true), 0644);
  }
  (void)base::fs::makeDirAll(repo + "/new");
  for (int i = 0; i < kNew; ++i) {
    (void)base::fs::writeFileAtomic(fmt::format("{}/new/n{:03}.txt", repo, i), fileText(i, false),
                                    0644);
  }

  bench::RunnerOverHttp runner(root);
  if (!runner.up()) {
    std::fprintf(stderr, "fh-runner did not come up (see %s/runner.log)\n", root.c_str());
    return 1;
  }

  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  std::vector<double> route, plain;
  for (int r = 0; r < rounds; ++r) {
    auto byHand = [&]() -> double {
      auto t0 = Clock::now();
      if (!git(repo, {"status", "--porcelain=v2", "--branch", "--untracked-files=all"})) return -1;
      return ms(t0, Clock::now());
    };
    double first = r % 2 == 1 ? byHand() : 0;
    auto t0 = Clock::now();
    auto w = runner.get("/workspaces/repo/git/status");
    double routeMs = ms(t0, Clock::now());
    // An edited file counts its one new line, a new one its 20.
    if (w.status != 200 ||
        w.body.find("n049.txt\",\"status\":\"U\",\"staged\":false,\"add\":20") ==
            std::string::npos ||
        w.body.find("f0149.txt\",\"status\":\"M\",\"staged\":false,\"add\":1,\"del\":0") ==
            std::string::npos) {
      std::fprintf(stderr, "git/status answered %d: %.300s\n", w.status, w.body.c_str());
      return 1;
    }
    double plainMs = r % 2 == 1 ? first : byHand();
    if (plainMs < 0) return 1;
    route.push_back(routeMs);
    plain.push_back(plainMs);
  }
  double routeMs = medianMs(route), plainMs = medianMs(plain);
  double ratio = routeMs / plainMs;
  bool met = ratio <= 1.5;
  std::printf(
      "git_status: %d files, %d changed, pinned to %d CPUs: route %.1f ms (first %.1f, min %.1f, "
      "max %.1f), one status by hand %.1f ms; ratio %.2f (goal <= 1.50): %s\n",
      kFiles, kEdited + kNew, cpus, routeMs, route.front(),
      *std::min_element(route.begin(), route.end()), *std::max_element(route.begin(), route.end()),
      plainMs, ratio, met ? "MET" : "MISSED");
  bench::verdict("git_status GET git/status", bench::figure("%.1f ms", routeMs),
                 bench::figure("%.1f ms (git status)", plainMs), ratio, "<= 1.50", met);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return met ? 0 : 1;
}
