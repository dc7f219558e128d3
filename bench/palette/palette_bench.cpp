// fuzzy_score over 100,000 generated titles (paths and sentences, some not ASCII) for ten
// queries, against `fzf --filter` on the same lines and queries in the same run, fzf held to one
// core (GOMAXPROCS=1). fzf's time includes its start and reading the lines, as a user of it
// would pay. Goal: no slower than fzf.
//
//   bench_palette [--rounds N]   (default 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "bench/support/verdict.h"
#include "desktop/src/palette/fuzzy.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Fn>
double medianMs(int rounds, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!fn()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::vector<std::string> generateTitles(size_t n) {
  static const char* words[] = {
      "provider", "status", "restart",   "local", "node",        "window", "clipboard", "history",
      "project",  "canvas", "runner",    "shell", "terminal",    "graph",  "block",     "search",
      "open",     "board",  "task",      "note",  "diagnostic",  "flow",   "journal",   "memory",
      "café",     "naïve",  "Überblick", "größe", "диагностика", "помощь", "日本語",    "señal"};
  static const char* exts[] = {".cpp", ".h", ".md", ".json", ".yml", ".ts"};
  constexpr size_t kWords = sizeof(words) / sizeof(words[0]);
  std::mt19937 rng(42);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string t;
    size_t parts = 2 + rng() % 5;
    if (i % 2 == 0) {
      for (size_t p = 0; p < parts; ++p) {
        if (p) t += "/";
        t += words[rng() % kWords];
        if (rng() % 3 == 0) t += "_" + std::to_string(rng() % 100);
      }
      t += exts[rng() % 6];
    } else {
      for (size_t p = 0; p < parts + 2; ++p) {
        if (p) t += " ";
        std::string w = words[rng() % kWords];
        if (p == 0) w[0] = base::toUpperASCII(w[0]);
        t += w;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::vector<std::string> titles = generateTitles(100000);
  std::string lines;
  for (const auto& t : titles) lines += t + "\n";
  const std::vector<std::string> queries = {"ps",   "rln",   "clip", "diag", "café",
                                            "диаг", "prjcv", "srch", "z",    "node status"};

  double ours = 0, theirs = 0;
  std::printf("palette: fuzzy_score over %zu titles against fzf --filter (GOMAXPROCS=1)\n",
              titles.size());
  for (const auto& q : queries) {
    size_t matched = 0;
    double own = medianMs(rounds, [&] {
      matched = 0;
      for (const auto& t : titles) matched += desktop::palette::fuzzy_score(q, t).has_value();
      return true;
    });
    size_t fzfMatched = 0;
    double fzf = medianMs(rounds, [&] {
      base::proc::Command cmd;
      cmd.argv = {"fzf", "--filter", q};
      cmd.env = base::proc::currentEnv();
      cmd.env->push_back("GOMAXPROCS=1");
      cmd.stdinMode = base::proc::Stdin::kText;
      cmd.stdinText = lines;
      cmd.stdoutMode = base::proc::Output::kCapture;
      auto out = base::proc::run(base::Context::background(), std::move(cmd));
      // fzf exits 1 when nothing matched.
      if (!out.started || out.exitCode() > 1) return false;
      fzfMatched =
          static_cast<size_t>(std::count(out.stdoutText.begin(), out.stdoutText.end(), '\n'));
      return true;
    });
    if (fzf < 0) {
      std::printf("palette: fzf could not be run (scripts/install-deps installs it)\n");
      bench::verdict("palette fuzzy_score", "-", "-", 0, "fzf is not installed", false);
      return 1;
    }
    ours += own;
    theirs += fzf;
    std::printf("  %-14s fuzzy_score %7.2f ms (%6zu matches)  fzf %7.2f ms (%6zu)  ratio %.2f\n",
                ("\"" + q + "\"").c_str(), own, matched, fzf, fzfMatched, own / fzf);
  }
  // No slower than fzf: our time at most fzf's.
  bool met = ours <= theirs;
  std::printf(
      "palette: per query fuzzy_score %.2f ms, fzf %.2f ms, fuzzy_score / fzf %.2f (goal "
      "<= 1.00): %s\n",
      ours / queries.size(), theirs / queries.size(), ours / theirs, met ? "MET" : "MISSED");
  met = bench::verdict("palette fuzzy_score", bench::figure("%.2f ms", ours / queries.size()),
                       bench::figure("%.2f ms (fzf)", theirs / queries.size()), ours / theirs,
                       "<= 1.00", met);
  return met ? 0 : 1;
}
