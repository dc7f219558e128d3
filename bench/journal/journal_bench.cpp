// The newest ten of a generated 300,000-line journal (a third of the lines newer versions of
// earlier events) and one append, each in a child process of its own, against a plain
// `tail -n 10` of the same file in the same run: the time and the peak memory of each. The
// fold's first read builds its index with one pass over the file; that read is shown, and the
// reads after it, which read only what was appended since, are held to the goal: at most 10x the
// time of tail (an append, which syncs to disk: 25x) and 32 MiB over its peak memory, the index
// they keep counted. Exits 1 on a miss.
//
//   bench_journal

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/support/measured.h"
#include "runner/internal/journal/store.h"

namespace {

using runner::journal::Event;

constexpr int kLines = 300'000;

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

Event fresh() {
  Event e;
  e.id = "ev-new";
  e.at = "2026-03-02T10:00:00Z";
  e.source = "web";
  e.kind = "note";
  e.title = "One more";
  return e;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-journal-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string path = generate(dir);
  runner::journal::Query newest;
  newest.Limit = 10;

  bench::Measured tail = bench::measuredProgram({"tail", "-n", "10", path});
  bench::Measured coldFold = bench::measuredChild([&] {
    runner::journal::Store store(path);
    return bench::timedMs([&] { return store.Fold(newest) && true; });
  });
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
  ::rmdir(dir.c_str());

  bool ok = bench::reportPeer("journal", kLines, tail, "fold, first read", coldFold);
  if (!tail.ok) return 1;
  ok = bench::report("fold, after an append", warmFold, tail, 10, 32 << 10) && ok;
  ok = bench::report("history (list)", list, tail, 10, 32 << 10) && ok;
  ok = bench::report("append", append, tail, 25, 32 << 10) && ok;
  return ok ? 0 : 1;
}
