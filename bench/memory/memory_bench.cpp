// Recall over a generated 20,000-line memory file (facts, episodes and a few summaries, with
// companion lines among them), which reads the whole file on every question, against reading the
// same file line by line and parsing each line with base's JSON reader, measured in the same run.
// Goal: at least half the lines per second of the plain read.
//
//   bench_memory [--rounds N]   (default 5; the median round counts)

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
#include "runner/internal/memory/service.h"
#include "runner/internal/memory/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using runner::memory::Entry;

constexpr int kLines = 20'000;
constexpr int64_t kNow = 1'800'000'000;

std::string generate(const std::string& dir) {
  std::string path = dir + "/memory.jsonl";
  std::ofstream out(path, std::ios::binary);
  const char* kinds[] = {"fact", "episode", "episode", "summary"};
  for (int i = 0; i < kLines; ++i) {
    if (i % 10 == 9) {
      out << R"({"id":"mem-)" << i
          << R"(","orgTag":"home","kind":"fact","fact":"The user prefers short answers, #)" << i
          << R"(","source":"app","learnedAt":"2026-03-01T10:00:00.123456Z"})" << '\n';
      continue;
    }
    Entry e;
    e.Kind = kinds[i % 4];
    e.Text = "Asked how the <index> & its loader handle a file that moved, #" + std::to_string(i);
    e.Source = "ask";
    e.Refs = {"src/index/loader.cpp", "docs/index.md"};
    e.At = kNow - (i % 400) * 3600;
    e.ID = runner::memory::IDFor(e.Kind, e.Text);
    e.Salience = i % 7 == 0 ? 0.9 : 0;
    out << runner::memory::line(e) << '\n';
  }
  return path;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  char tmpl[] = "/tmp/bench-memory-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string path = generate(dir);
  auto store = std::make_shared<runner::memory::FileStore>(path);
  runner::memory::Service svc(store, nullptr,
                              [] { return base::SysTime(std::chrono::seconds(kNow)); });

  std::vector<double> recall, plain;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto got = svc.Recall(0);
    auto t1 = Clock::now();
    size_t parsed = plainRead(path);
    auto t2 = Clock::now();
    if (!got || got->size() != 12 || parsed != kLines) {
      std::fprintf(stderr, "bench memory did not read back whole\n");
      return 1;
    }
    recall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    plain.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::remove(path.c_str());
  ::rmdir(dir.c_str());

  double recallMs = medianMs(recall), plainMs = medianMs(plain);
  double ratio = plainMs / recallMs;
  std::printf(
      "memory: %d lines: Recall %.1f ms (ratio %.2f), plain read and parse %.1f ms (goal >= "
      "0.50) %s\n",
      kLines, recallMs, ratio, plainMs, ratio >= 0.5 ? "MET" : "MISSED");
  bool met = bench::verdict("memory Recall", bench::figure("%.1f ms", recallMs),
                            bench::figure("%.1f ms (read and parse)", plainMs), ratio, ">= 0.50",
                            ratio >= 0.5);
  return met ? 0 : 1;
}
