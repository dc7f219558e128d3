// GET /workspaces of a real fh-runner, over HTTP, over 50 real repositories (200 files each, a few
// edited, an origin), in calls per second, against one `git status --porcelain=v2 --branch` per
// repository run by hand: with nothing changed between calls (goal: at least 10 times the hand-run
// rate, and no git process at all), and with one file edited before every call. Prints MET or
// MISSED per goal and exits 1 on a miss.
//
//   bench_workspaces [--seconds S]   (default 3 per measurement)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/lookpath.h"
#include "base/proc/process.h"
#include "bench/support/git_sandbox.h"
#include "bench/support/runner_http.h"
#include "bench/support/verdict.h"

namespace {

using bench::git;

using Clock = std::chrono::steady_clock;

constexpr int kWorkspaces = 50;
constexpr int kFiles = 200;

// Calls per second of one round of `call`, over about `seconds`.
double rate(double seconds, const std::function<bool()>& call) {
  int n = 0;
  auto t0 = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    if (!call()) return -1;
    ++n;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return n / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.2, std::atof(argv[i + 1]));
  }
  // git cut off from the machine's configuration.
  std::string root = bench::gitSandbox("vemora-wsbench");
  if (root.empty()) return 1;
  std::vector<std::string> repos;
  for (int w = 0; w < kWorkspaces; ++w) {
    std::string repo = fmt::format("{}/ws/app{:02}", root, w);
    for (int i = 0; i < kFiles; ++i) {
      std::string p = fmt::format("{}/d{}/f{:03}.txt", repo, i % 10, i);
      (void)base::fs::makeDirAll(base::fs::dirName(p));
      (void)base::fs::writeFileAtomic(p, fmt::format("file {}\n", i), 0644);
    }
    if (!git(repo, {"init", "-q"}) || !git(repo, {"add", "-A"}) ||
        !git(repo, {"commit", "-qm", "files"}) ||
        !git(repo, {"remote", "add", "origin", fmt::format("https://example.com/app{}.git", w)})) {
      return 1;
    }
    if (w % 3 == 0) (void)base::fs::writeFileAtomic(repo + "/d1/f001.txt", "edited\n", 0644);
    repos.push_back(repo);
  }

  // The git processes a call starts, counted by a git on the runner's PATH that logs and hands
  // on.
  std::string realGit = base::lookPath("git").value_or("");
  std::string bin = root + "/bin", log = root + "/git.log";
  (void)base::fs::makeDirAll(bin);
  (void)base::fs::writeFileAtomic(
      bin + "/git", "#!/bin/sh\necho x >> '" + log + "'\nexec '" + realGit + "' \"$@\"\n", 0755);
  bench::RunnerOverHttp runner(root, {"PATH=" + bin + ":/usr/bin:/bin"});
  if (!runner.up()) {
    std::fprintf(stderr, "fh-runner did not come up (see %s/runner.log)\n", root.c_str());
    return 1;
  }
  auto list = [&] {
    auto w = runner.get("/workspaces");
    if (w.status != 200 || w.body.find("app49") == std::string::npos) {
      std::fprintf(stderr, "/workspaces answered %d: %.200s\n", w.status, w.body.c_str());
      return false;
    }
    return true;
  };
  auto processes = [&] {
    auto t = base::fs::readFile(log);
    (void)base::fs::removeAll(log);
    return t ? static_cast<int>(std::count(t->begin(), t->end(), '\n')) : 0;
  };
  if (!list()) return 1;
  int first = processes();
  for (int i = 0; i < 3; ++i) (void)list();
  processes();
  for (int i = 0; i < 5; ++i) (void)list();
  double perUnchanged = processes() / 5.0;

  double unchanged = rate(seconds, list);
  int edit = 0;
  double changing = rate(seconds, [&] {
    (void)base::fs::writeFileAtomic(repos[edit++ % repos.size()] + "/d2/f002.txt",
                                    fmt::format("edit {}\n", edit), 0644);
    return list();
  });
  double one = rate(seconds, [&] {
    for (const auto& r : repos) {
      if (!git(r, {"status", "--porcelain=v2", "--branch"})) return false;
    }
    return true;
  });
  if (unchanged < 0 || changing < 0 || one < 0) return 1;
  double ratio = unchanged / one;
  bool fast = ratio >= 10.0;
  // A first call that started no git means the count saw nothing: no goal met by that.
  bool none = first > 0 && perUnchanged == 0;
  std::printf(
      "workspaces: %d repositories; one status --porcelain=v2 --branch each by hand %.1f "
      "rounds/s\n",
      kWorkspaces, one);
  std::printf("  GET /workspaces, nothing changed   %8.1f calls/s  %.2fx (goal >= 10x): %s\n",
              unchanged, ratio, fast ? "MET" : "MISSED");
  std::printf("  git processes per unchanged call   %8.1f (first call %d) (goal 0): %s\n",
              perUnchanged, first, none ? "MET" : "MISSED");
  std::printf("  GET /workspaces, one file edited   %8.1f calls/s  %.2fx\n", changing,
              changing / one);
  bench::verdict("workspaces GET /workspaces unchanged", bench::figure("%.1f calls/s", unchanged),
                 bench::figure("%.1f rounds/s (git status each)", one), ratio, ">= 10", fast);
  bench::verdict("workspaces git processes a call", bench::figure("%.1f", perUnchanged), "-", 0,
                 "0 (first call > 0)", none);
  bench::figureOnly("workspaces GET /workspaces one edited",
                    bench::figure("%.1f calls/s", changing),
                    bench::figure("%.1f rounds/s (git status each)", one), changing / one);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return fast && none ? 0 : 1;
}
