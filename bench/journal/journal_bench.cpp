// The work journal against plain tools on the same generated file in the same run. The file has
// 1,000,000 lines, a third of them newer versions of earlier events; each step runs in a child
// process of its own.
//
// - The fold's first read (one pass that builds its index) against `wc -l` of the file, five
//   rounds taken in turn, medians compared: at least half of wc's rate on the cores the bench
//   may use (bench/journal/run pins it; its children, fold and peers alike, inherit the pin). The
//   same fold over the file's first 100,000 lines is shown beside it, and the memory the fold holds
//   once done, per distinct id: at most 64 bytes (offsets and ids, no events).
// - The newest ten against `tail -n 10`: a fold after an append (which reads only the appended
//   line) and the history, at most 10x tail's time; an append, which syncs to disk, 25x. Memory:
//   at most 32 MiB over tail's peak, and for the fold also the index it holds at its goal.
// Exits 1 on a miss.
//
//   bench_journal

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/host.h"
#include "base/large_memory.h"
#include "bench/support/measured.h"
#include "runner/internal/journal/store.h"

namespace {

using runner::journal::Event;

constexpr int kLines = 1'000'000;
constexpr int kSmall = 100'000;
constexpr int kIds = kLines - kLines / 3;
constexpr double kHeldPerId = 64;  // bytes
constexpr int kRounds = 5;

Event lineEvent(int i) {
  static const char* statuses[] = {"open", "doing", "done"};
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
  return e;
}

// The journal of kLines lines at `path`, and its first kSmall lines at `small`.
void generate(const std::string& path, const std::string& small) {
  std::ofstream out(path, std::ios::binary);
  std::ofstream head(small, std::ios::binary);
  for (int i = 0; i < kLines; ++i) {
    std::string line = runner::journal::encodeLine(lineEvent(i)) + '\n';
    out << line;
    if (i < kSmall) head << line;
  }
}

Event fresh() {
  Event e;
  e.id = "ev-new";
  e.at = "2026-03-02T10:00:00Z";
  e.source = "web";
  e.kind = "note";
  e.title = "One more";
  return e;
}

bench::Measured coldFold(const std::string& path) {
  return bench::measuredChild([&] {
    runner::journal::Store store(path);
    runner::journal::Query newest;
    newest.Limit = 10;
    return bench::timedMs([&] {
      auto got = store.Fold(newest);
      return got && got->size() == 10;
    });
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-journal-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string path = dir + "/journal.jsonl";
  const std::string small = dir + "/small.jsonl";
  generate(path, small);
  runner::journal::Query newest;
  newest.Limit = 10;

  // Taken in turn, so that a busy moment of the machine falls on both.
  std::vector<double> wcMs, foldMs, smallMs;
  long wcPeak = 0, foldPeak = 0;
  bool ran = true;
  for (int r = 0; r < kRounds && ran; ++r) {
    bench::Measured wc = bench::measuredProgram({"wc", "-l", path});
    bench::Measured fold = coldFold(path);
    bench::Measured head = coldFold(small);
    ran = wc.ok && fold.ok && head.ok;
    wcMs.push_back(wc.ms);
    foldMs.push_back(fold.ms);
    smallMs.push_back(head.ms);
    wcPeak = wc.peakKb;
    foldPeak = std::max(foldPeak, fold.peakKb);
  }
  // What the fold holds once done: the heap in use after it (small blocks and mapped large ones)
  // and the large arrays mapped beside the heap, less the same before it.
  auto inUse = [] {
    struct mallinfo2 m = ::mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd + base::largeBytesMapped());
  };
  bench::Measured held = bench::measuredChild([&] {
    double before = inUse();
    runner::journal::Store store(path);
    if (!store.Fold(newest)) return -1.0;
    if (store.indexedIds() != static_cast<size_t>(kIds)) return -1.0;
    return inUse() - before;
  });

  bench::Measured tail = bench::measuredProgram({"tail", "-n", "10", path});
  bench::Measured warmFold = bench::measuredChild([&] {
    runner::journal::Store store(path);
    if (!store.Fold(newest)) return -1.0;
    runner::journal::Store other(path);
    if (!other.Append(fresh())) return -1.0;
    return bench::timedMs([&] {
      auto got = store.Fold(newest);
      return got && got->size() == 10 && got->back().id == "ev-new";
    });
  });
  bench::Measured list = bench::measuredChild([&] {
    runner::journal::Store store(path);
    return bench::timedMs([&] {
      auto got = store.List(newest);
      return got && got->size() == 10;
    });
  });
  bench::Measured append = bench::measuredChild([&] {
    runner::journal::Store store(path);
    return bench::timedMs([&] { return store.Append(fresh()).has_value(); });
  });
  std::remove(path.c_str());
  std::remove(small.c_str());
  ::rmdir(dir.c_str());

  if (!ran || !held.ok || !tail.ok) {
    std::fprintf(stderr, "bench journal: %s did not run\n",
                 !ran       ? "wc -l or the fold"
                 : !held.ok ? "the held-memory fold"
                            : "tail");
    bench::verdict("journal", "-", "-", 0, "the steps run", false);
    return 1;
  }
  const double wc = median(wcMs), fold = median(foldMs), head = median(smallMs);
  const double rate = fold > 0 ? wc / fold : 0;
  const double perId = held.ms / kIds;
  std::printf(
      "journal: %d lines, %d ids; fold's first read against wc -l (medians of %d), both on %u "
      "cores\n",
      kLines, kIds, kRounds, base::usableCores());
  std::printf("  %-28s %9.2f ms %8ld KiB peak; wc -l %.2f ms %ld KiB: %.2f of its rate %s\n",
              "fold, first read", fold, foldPeak, wc, wcPeak, rate, rate >= 0.5 ? "ok" : "MISS");
  std::printf("  %-28s %9.2f ms (%d lines; 1M lines took %.1fx as long)\n", "fold, first 100k",
              head, kSmall, head > 0 ? fold / head : 0.0);
  std::printf("  %-28s %9.0f KiB, %.1f bytes per id %s\n", "fold, memory held", held.ms / 1024,
              perId, perId <= kHeldPerId ? "ok" : "MISS");
  bool ok = bench::verdict("journal fold, first read", bench::figure("%.2f ms", fold),
                           bench::figure("%.2f ms (wc -l)", wc), rate, ">= 0.50 of wc -l's rate",
                           rate >= 0.5);
  bench::figureOnly("journal fold, 100k to 1M lines", bench::figure("%.2f ms", fold),
                    bench::figure("%.2f ms (100k)", head), head > 0 ? fold / head : 0.0);
  ok = bench::verdict(
           "journal fold, memory held",
           bench::figure("%.0f KiB", held.ms / 1024) + bench::figure(", %.1f bytes per id", perId),
           std::to_string(kIds) + " ids", perId / kHeldPerId,
           bench::figure("<= %.0f bytes per id", kHeldPerId), perId <= kHeldPerId) &&
       ok;

  bench::reportedName() = "journal";
  std::printf("journal: newest 10 against tail -n 10 (%.2f ms, %ld KiB peak)\n", tail.ms,
              tail.peakKb);
  const long indexKb = static_cast<long>(kHeldPerId * kIds / 1024);
  ok = bench::report("fold, after an append", warmFold, tail, 10, (32 << 10) + indexKb) && ok;
  ok = bench::report("history (list)", list, tail, 10, 32 << 10) && ok;
  ok = bench::report("append", append, tail, 25, 32 << 10) && ok;
  return ok ? 0 : 1;
}
