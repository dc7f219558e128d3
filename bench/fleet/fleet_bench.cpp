// A run printing 10^4 and 10^5 lines, followed by 1, 5 and 20 followers that read the way the run
// stream does: wait for a wake-up, copy the lines after their cursor, move the cursor. The
// registry keeps each run's output in a file, as the runner's does, so a follower that falls
// behind the lines kept in memory is replayed from there. Goals, for every follower count: the
// time per line at 10^5 at most 1.5 times the time per line at 10^4 (following is linear), and no
// line missed by any follower.
//
// And what ended runs cost: 50 runs of 10^5 lines, none followed, ended one after the other; the
// heap they still hold once all ended, against one running run's (its window of the newest
// lines). Goal: within the ended runs' memory budget and kRecordBytes a run for its record and
// the index of its file; and the first run's lines still replay whole from its file.
//
//   bench_fleet [--rounds N]   (default 3; the median round counts)

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/verdict.h"
#include "runner/internal/fleet/runs.h"

namespace {

using Clock = std::chrono::steady_clock;
using runner::fleet::runRegistry;

struct Outcome {
  double ms = 0;
  // Lines that a follower saw, over all followers; and lines that left the kept window before a
  // follower got to them.
  int64_t seen = 0;
  int64_t missed = 0;
};

Outcome follow(const std::string& outputDir, int64_t lines, int followers) {
  runRegistry reg(nullptr, outputDir);
  runner::fleet::Run r;
  r.repoId = "app";
  const std::string id = reg.add(r).id;
  reg.setStatus(id, runner::fleet::kRunRunning, "");
  const std::string line(80, 'x');

  std::vector<int64_t> seen(followers, 0), missed(followers, 0);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int f = 0; f < followers; ++f) {
    auto [wake, unsubscribe] = reg.subscribe(id);
    threads.emplace_back([&, f, wake = wake, unsubscribe = unsubscribe] {
      int64_t pos = 0;
      for (;;) {
        runner::fleet::RunLines got = reg.linesFrom(id, pos);
        missed[f] += got.first - pos;
        seen[f] += static_cast<int64_t>(got.lines.size());
        pos = got.next;
        if (runner::fleet::finalRunStatus(reg.get(id).first.status)) {
          got = reg.linesFrom(id, pos);
          missed[f] += got.first - pos;
          seen[f] += static_cast<int64_t>(got.lines.size());
          break;
        }
        (void)wake->popFor(std::chrono::milliseconds(100));
      }
      unsubscribe();
    });
  }
  for (int64_t i = 0; i < lines; ++i) reg.appendEvent(id, line);
  reg.setStatus(id, runner::fleet::kRunSucceeded, "");
  for (auto& t : threads) t.join();
  Outcome out;
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  for (int f = 0; f < followers; ++f) {
    out.seen += seen[f];
    out.missed += missed[f];
  }
  return out;
}

constexpr int kEndedRuns = 50;
constexpr int64_t kEndedRunLines = 100'000;
// What an ended run holds beside its window: its record, its file's name and its index.
constexpr double kRecordBytes = 4096;

struct Held {
  double endedBytes = 0;  // the heap the ended runs hold
  double liveBytes = 0;   // the heap one running run holds
  double rssKiB = 0;      // the process's resident memory grown meanwhile
  int64_t replayed = 0;   // lines of the first run replayed from its file
};

// The heap in use: small blocks and the mapped large ones.
double heapInUse() {
  struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

double rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb;
    }
  }
  return 0;
}

Held endedMemory(const std::string& outputDir) {
  Held h;
  const double before = heapInUse();
  const double rssBefore = rssKiB();
  runRegistry reg(nullptr, outputDir);
  const std::string line(80, 'x');
  std::string first;
  for (int r = 0; r < kEndedRuns; ++r) {
    runner::fleet::Run run;
    run.repoId = "app";
    const std::string id = reg.add(run).id;
    if (first.empty()) first = id;
    reg.setStatus(id, runner::fleet::kRunRunning, "");
    for (int64_t i = 0; i < kEndedRunLines; ++i) reg.appendEvent(id, line);
    if (r == 0) h.liveBytes = heapInUse() - before;
    reg.setStatus(id, r % 2 ? runner::fleet::kRunFailed : runner::fleet::kRunSucceeded, "");
  }
  h.endedBytes = heapInUse() - before;
  h.rssKiB = rssKiB() - rssBefore;
  for (int64_t pos = 0;;) {
    runner::fleet::RunLines got = reg.linesFrom(first, pos);
    if (got.first != pos || got.lines.empty()) break;
    for (const auto& l : got.lines) h.replayed += *l == line;
    pos = got.next;
  }
  return h;
}

Outcome median(std::vector<Outcome> v) {
  std::sort(v.begin(), v.end(), [](const Outcome& a, const Outcome& b) { return a.ms < b.ms; });
  return v[v.size() / 2];
}

int64_t missedIn(const std::vector<Outcome>& v) {
  int64_t n = 0;
  for (const auto& o : v) n += o.missed;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "fleetbench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  bool met = true;
  {
    // First, while the heap holds nothing else of the bench's.
    const std::string out = dir + "/ended";
    std::filesystem::create_directories(out);
    Held h = endedMemory(out);
    std::filesystem::remove_all(out);
    const double goal =
        static_cast<double>(runner::fleet::kEndedRunsMemoryBudget) + kEndedRuns * kRecordBytes;
    const bool ok = h.endedBytes <= goal;
    std::printf(
        "fleet: %d ended runs of 10^5 lines, no follower: heap held %.2f MiB (%.1f KiB a run; "
        "goal <= %.2f MiB) %s; one running run holds %.2f MiB; resident memory grew %.1f MiB; "
        "first run replayed from its file: %lld of %lld lines %s\n",
        kEndedRuns, h.endedBytes / (1 << 20), h.endedBytes / kEndedRuns / 1024, goal / (1 << 20),
        ok ? "MET" : "MISSED", h.liveBytes / (1 << 20), h.rssKiB / 1024,
        static_cast<long long>(h.replayed), static_cast<long long>(kEndedRunLines),
        h.replayed == kEndedRunLines ? "MET" : "MISSED");
    met &= bench::verdict(
        "fleet 50 ended runs of 10^5 lines, heap held",
        bench::figure("%.2f MiB", h.endedBytes / (1 << 20)),
        bench::figure("%.2f MiB (one running run)", h.liveBytes / (1 << 20)),
        h.liveBytes > 0 ? h.endedBytes / h.liveBytes : 0,
        bench::figure("<= %.2f MiB (the budget and 4 KiB a run)", goal / (1 << 20)), ok);
    met &= bench::verdict("fleet ended run, lines replayed from its file",
                          bench::figure("%.0f", static_cast<double>(h.replayed)),
                          bench::figure("%.0f lines printed", static_cast<double>(kEndedRunLines)),
                          static_cast<double>(h.replayed) / kEndedRunLines, "all",
                          h.replayed == kEndedRunLines);
  }
  for (int followers : {1, 5, 20}) {
    Outcome per[2];
    int64_t missed = 0, offered = 0;
    const int64_t sizes[2] = {10'000, 100'000};
    for (int s = 0; s < 2; ++s) {
      std::vector<Outcome> runs;
      for (int r = 0; r < rounds; ++r) {
        // A folder of its own for each registry: one takes the files it finds as earlier runs.
        std::string out = dir + "/" + std::to_string(followers) + "-" + std::to_string(s) + "-" +
                          std::to_string(r);
        std::filesystem::create_directories(out);
        runs.push_back(follow(out, sizes[s], followers));
        std::filesystem::remove_all(out);
        offered += sizes[s] * followers;
      }
      per[s] = median(runs);
      missed += missedIn(runs);
    }
    double small = per[0].ms / static_cast<double>(sizes[0]);
    double large = per[1].ms / static_cast<double>(sizes[1]);
    double ratio = large / small;
    bool ok = ratio <= 1.5;
    std::printf(
        "fleet: %2d followers: 10^4 lines %.1f ms, 10^5 lines %.1f ms; per-line ratio %.2f "
        "(goal <= 1.50) %s; lines missed in all rounds: %lld of %lld (goal 0) %s\n",
        followers, per[0].ms, per[1].ms, ratio, ok ? "MET" : "MISSED",
        static_cast<long long>(missed), static_cast<long long>(offered),
        missed == 0 ? "MET" : "MISSED");
    met &= bench::verdict("fleet " + std::to_string(followers) + " followers, per line at 10^5",
                          bench::figure("%.2f us", large * 1000),
                          bench::figure("%.2f us (at 10^4)", small * 1000), ratio, "<= 1.50", ok);
    // A missed line is a line the user never sees: the goal is none, in any round.
    met &=
        bench::verdict("fleet " + std::to_string(followers) + " followers, lines missed",
                       bench::figure("%.0f", static_cast<double>(missed)),
                       bench::figure("%.0f lines followed", static_cast<double>(offered)),
                       offered > 0 ? static_cast<double>(missed) / offered : 0, "0", missed == 0);
  }
  std::filesystem::remove_all(dir);
  return met ? 0 : 1;
}
