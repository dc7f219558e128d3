// The newest ten of a generated 200,000-line memory file (facts, episodes and a few summaries,
// with companion lines among them) and one remembered fact, each in a child process of its own,
// against a plain `tail -n 10` of the same file in the same run: the time and the peak memory of
// each. A write looks for an equal entry first: its first look builds the id index with one pass
// over the file and is shown; the writes after it read only what was appended since and are held
// to the goal: at most 10x the time of tail and 32 MiB over its peak memory (the index they keep
// counts). Exits 1 on a miss.
//
//   bench_memory

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench/support/measured.h"
#include "runner/internal/memory/service.h"
#include "runner/internal/memory/store.h"

namespace {

using runner::memory::Entry;

constexpr int kLines = 200'000;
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

Entry fact(const std::string& text) {
  Entry e;
  e.Kind = "fact";
  e.Text = text;
  return e;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-memory-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string path = generate(dir);
  auto clock = [] { return base::SysTime(std::chrono::seconds(kNow)); };

  bench::Measured tail = bench::measuredProgram({"tail", "-n", "10", path});
  bench::Measured newest = bench::measuredChild([&] {
    runner::memory::FileStore store(path);
    return bench::timedMs([&] {
      auto got = store.List(10);
      return got && got->size() == 10;
    });
  });
  bench::Measured first = bench::measuredChild([&] {
    runner::memory::Service svc(std::make_shared<runner::memory::FileStore>(path), nullptr, clock);
    return bench::timedMs([&] { return svc.Remember(fact("The build uses Ninja")).has_value(); });
  });
  bench::Measured next = bench::measuredChild([&] {
    runner::memory::Service svc(std::make_shared<runner::memory::FileStore>(path), nullptr, clock);
    if (!svc.Remember(fact("The tests run under ctest"))) return -1.0;
    return bench::timedMs([&] { return svc.Remember(fact("Releases are signed")).has_value(); });
  });
  std::remove(path.c_str());
  ::rmdir(dir.c_str());

  bool ok = bench::reportPeer("memory", kLines, tail, "remember, first", first);
  if (!tail.ok) return 1;
  ok = bench::report("newest 10", newest, tail, 10, 32 << 10) && ok;
  ok = bench::report("remember, after another", next, tail, 10, 32 << 10) && ok;
  return ok ? 0 : 1;
}
