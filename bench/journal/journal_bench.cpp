// Fold and List of a generated 100,000-line journal (a third of the lines newer versions of
// earlier events), against reading the same file line by line and parsing each line with base's
// JSON reader, measured in the same run. Goal: at least half the lines per second of the plain
// read.
//
//   bench_journal [--rounds N]   (default 5; the median round counts)

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/support/verdict.h"
#include "runner/internal/journal/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using runner::journal::Event;

constexpr int kLines = 100'000;

std::string generate(const std::string& dir) {
  std::string path = dir + "/journal.jsonl";
  std::ofstream out(path, std::ios::binary);
  const char* statuses[] = {"open", "doing", "done"};
  for (int i = 0; i < kLines; ++i) {
    Event e;
    // Every third line is a newer version of an event two lines before it.
    int id = i % 3 == 2 ? i - 2 : i;
    e.id = "ev-" + std::to_string(id);
    e.at = "2026-03-01T10:00:00.123+02:00";
    e.source = "web";
    e.kind = "note";
    e.project = "shop";
    e.projectPath = "/home/me/work/shop";
    e.branch = "main";
    e.title = "Fix the login form's <submit> & its retry loop, #" + std::to_string(i);
    e.body = "Seen on the staging server after the last deploy; the retry never backs off.";
    e.status = statuses[i % 3];
    runner::journal::Anchor a;
    a.kind = "file";
    a.path = "src/login/form_" + std::to_string(i % 50) + ".ts";
    a.line = i % 400;
    e.anchors.push_back(a);
    out << runner::journal::encodeLine(e) << '\n';
  }
  return path;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The peer: every line read and parsed, nothing decoded into events.
size_t plainRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    if (base::json::parse(line)) ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/bench-journal-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string path = generate(dir);
  runner::journal::Store store(path);
  runner::journal::Query all;
  all.Limit = kLines;

  std::vector<double> fold, list, plain;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto folded = store.Fold(all);
    auto t1 = Clock::now();
    auto listed = store.List(all);
    auto t2 = Clock::now();
    size_t parsed = plainRead(path);
    auto t3 = Clock::now();
    if (!folded || !listed || listed->size() != kLines || parsed != kLines) {
      std::fprintf(stderr, "bench journal did not read back whole\n");
      return 1;
    }
    fold.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    list.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    plain.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  std::remove(path.c_str());
  ::rmdir(dir.c_str());

  double foldMs = medianMs(fold), listMs = medianMs(list), plainMs = medianMs(plain);
  double foldRatio = plainMs / foldMs, listRatio = plainMs / listMs;
  bool ok = foldRatio >= 0.5 && listRatio >= 0.5;
  std::printf(
      "journal: %d lines: Fold %.1f ms (ratio %.2f), List %.1f ms (ratio %.2f), plain read and "
      "parse %.1f ms (goal >= 0.50) %s\n",
      kLines, foldMs, foldRatio, listMs, listRatio, plainMs, ok ? "MET" : "MISSED");
  std::string peer = bench::figure("%.1f ms (read and parse)", plainMs);
  bool met = bench::verdict("journal Fold", bench::figure("%.1f ms", foldMs), peer, foldRatio,
                            ">= 0.50", foldRatio >= 0.5);
  met &= bench::verdict("journal List", bench::figure("%.1f ms", listMs), peer, listRatio,
                        ">= 0.50", listRatio >= 0.5);
  return met ? 0 : 1;
}
