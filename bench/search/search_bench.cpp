// GET search with max=1 over a work tree of 100 MB of matching lines, against reading the whole
// output of the same git grep, measured in the same run: time and the growth of the process's
// peak memory. Goal: the search holds a small fraction of what the whole output takes.
//
//   bench_search [--megabytes N]   (default 100)

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "bench/support/git_sandbox.h"
#include "bench/support/verdict.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/workspace/search.h"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// Runs fn and answers its time in milliseconds and how far the peak memory rose above the memory
// in use when it began, in MiB.
template <class Fn>
std::pair<double, double> measure(Fn fn) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  long before = statusKiB("VmRSS:");
  auto t0 = Clock::now();
  fn();
  auto t1 = Clock::now();
  long peak = statusKiB("VmHWM:");
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          static_cast<double>(peak - before) / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = 100;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string root = bench::gitSandbox("vemora-searchbench");
  if (root.empty()) return 1;
  std::string repo = root + "/repo";
  std::string text;
  for (int line = 0; text.size() < (1u << 20); ++line) {
    text += fmt::format("needle on line {} of a file that matches on every line\n", line);
  }
  for (int i = 0; i < megabytes; ++i) {
    (void)base::fs::makeDirAll(fmt::format("{}/d{:02}", repo, i % 20));
    (void)base::fs::writeFileAtomic(fmt::format("{}/d{:02}/f{:03}.txt", repo, i % 20, i), text,
                                    0644);
  }
  if (!bench::git(repo, {"init", "-q"})) return 1;

  auto ctx = base::Context::background();
  size_t hits = 0;
  auto [searchMs, searchMiB] = measure([&] {
    auto r = runner::workspace::grepTree(ctx, repo, "needle", false, false, 1);
    hits = r ? r->hits.size() : 0;
  });
  size_t bytes = 0;
  auto [wholeMs, wholeMiB] = measure([&] {
    auto r = runner::gitops::gitExecEnv(ctx, repo, std::chrono::minutes(5), {},
                                        {"grep", "-nI", "--untracked", "--null", "-i",
                                         "--fixed-strings", "-e", "needle", "--", "."});
    bytes = r.out.size();
  });
  if (hits != 1 || bytes == 0) {
    std::fprintf(stderr, "search: %zu hits, whole output %zu bytes\n", hits, bytes);
    return 1;
  }
  std::printf(
      "search: %d MB of matches, max=1: %.0f ms and %.1f MiB of peak growth; the whole git grep "
      "output (%.0f MB): %.0f ms and %.1f MiB; time ratio %.3f, memory ratio %.3f\n",
      megabytes, searchMs, searchMiB, static_cast<double>(bytes) / 1e6, wholeMs, wholeMiB,
      searchMs / wholeMs, wholeMiB > 0 ? searchMiB / wholeMiB : 0.0);
  bench::figureOnly("search max=1 peak memory", bench::figure("%.1f MiB", searchMiB),
                    bench::figure("%.1f MiB (whole git grep output)", wholeMiB),
                    wholeMiB > 0 ? searchMiB / wholeMiB : 0.0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
