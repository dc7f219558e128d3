// The search index over a generated corpus of 100,000 chunks of Latin and Cyrillic words drawn
// from a Zipf distribution:
// - NewLexical in chunks per second, beside filling a plain FTS5 table with the same texts;
// - 1,000 queries of one to four words through Search (k 24), beside
//   SELECT rowid ... MATCH ? ORDER BY bm25(t) LIMIT 24 on the plain table, as a ratio (goal: at
//   least 0.5), and Search on 1, 2, 4 and 8 threads at once;
// - Vectors.Search over 100,000 rows of 384, in ms per query;
// - Reindex over the files source on a generated tree of 20,000 small files (NoEmbedder): the
//   first pass in chunks per second, and a second with nothing changed beside a plain walk that
//   reads the same files, as a ratio (goal: at least 0.5).
//
//   bench_recall [--chunks N]   (default 100000)

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "bench/support/verdict.h"
#include "runner/internal/recall/lexical.h"
#include "runner/internal/recall/service.h"
#include "runner/internal/recall/sources/sources.h"
#include "runner/internal/recall/vectors.h"

namespace {

using Clock = std::chrono::steady_clock;
using runner::recall::Chunk;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Words of two to four syllables, every other one in Cyrillic letters.
std::vector<std::string> vocabulary(size_t n, std::mt19937_64& rng) {
  static const char* latin[] = {"ka", "mo", "ri", "sa", "te", "lo", "vi", "na", "pe", "du",
                                "go", "zi", "ba", "fe", "ho", "ju", "ce", "wy", "qu", "xo"};
  static const char* cyrillic[] = {"ка", "мо", "ри", "са", "те", "ло", "ви", "на", "пе", "ду",
                                   "го", "зи", "ба", "фе", "хо", "жу", "це", "шы", "щу", "ё"};
  std::vector<std::string> words;
  words.reserve(n);
  std::uniform_int_distribution<int> syl(0, 19);
  std::uniform_int_distribution<int> len(2, 4);
  for (size_t i = 0; i < n; ++i) {
    const char** set = i % 2 == 0 ? latin : cyrillic;
    std::string w;
    for (int s = len(rng); s > 0; --s) w += set[syl(rng)];
    words.push_back(w + std::to_string(i % 7));
  }
  return words;
}

// Zipf with exponent 1 over the vocabulary's ranks.
class Zipf {
 public:
  explicit Zipf(size_t n) : cdf_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf_[i] = sum += 1.0 / static_cast<double>(i + 1);
    for (double& c : cdf_) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

struct Plain {
  sqlite3* db = nullptr;
  ~Plain() { sqlite3_close_v2(db); }
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fmt::print(stderr, "sqlite: {}\n", err ? err : "?");
    std::exit(1);
  }
}

}  // namespace

// The reindex of a tree of small files, against a plain walk that reads them.
int reindexTree(std::mt19937_64& rng) {
  const int nFiles = 20000;
  char tmpl[] = "/tmp/bench-recall-tree.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  std::uniform_int_distribution<int> word(0, 9999);
  for (int i = 0; i < nFiles; ++i) {
    std::string dir = fmt::format("{}/d{:03}", root, i / 100);
    if (i % 100 == 0) (void)base::fs::makeDirAll(dir);
    std::string text;
    for (int w = 0; w < 60; ++w) text += fmt::format("w{} ", word(rng));
    (void)base::fs::writeFileAtomic(fmt::format("{}/f{}.txt", dir, i), text, 0644);
  }
  runner::recall::Config cfg;
  cfg.Sources = {runner::recall::sources::NewFilesFn([root] { return std::vector{root}; })};
  runner::recall::Service svc(cfg);
  auto t0 = Clock::now();
  (void)svc.Reindex(base::Context::background());
  double first = secondsSince(t0);
  t0 = Clock::now();
  (void)svc.Reindex(base::Context::background());
  double second = secondsSince(t0);
  t0 = Clock::now();
  size_t bytes = 0;
  (void)base::fs::walk(root, [&](const base::fs::WalkEntry& e) {
    if (e.type == base::fs::Type::kFile) {
      if (auto text = base::fs::readFile(e.path)) bytes += text->size();
    }
    return base::fs::WalkAction::kContinue;
  });
  double walk = secondsSince(t0);
  const int chunks = svc.Status().Chunks;
  fmt::print("Reindex of {} files, first pass: {:>9.0f} chunks/s ({:.2f} s)\n", nFiles,
             chunks / first, first);
  fmt::print("Reindex, nothing changed: {:.2f} s; plain walk reading {} bytes: {:.2f} s\n", second,
             bytes, walk);
  fmt::print("  ratio walk / unchanged reindex: {:.2f} (goal: at least 0.5)\n", walk / second);
  (void)base::fs::removeAll(root);
  bool met = bench::verdict("recall unchanged reindex", fmt::format("{:.2f} s", second),
                            fmt::format("{:.2f} s (plain walk)", walk), walk / second, ">= 0.5",
                            walk / second >= 0.5);
  return met ? 0 : 1;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  size_t nChunks = 100000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--chunks") == 0) nChunks = std::strtoul(argv[i + 1], nullptr, 10);
  }
  std::mt19937_64 rng(7);
  auto words = vocabulary(50000, rng);
  Zipf zipf(words.size());
  std::uniform_int_distribution<int> chunkWords(40, 110);

  std::vector<Chunk> chunks;
  chunks.reserve(nChunks);
  for (size_t i = 0; i < nChunks; ++i) {
    Chunk c;
    c.Source = "files";
    c.DocID = fmt::format("/ws/doc{}.md", i / 4);
    c.Key = fmt::format("files:{}#{}", c.DocID, i % 4);
    c.Title = fmt::format("doc{}.md", i / 4);
    for (int w = chunkWords(rng); w > 0; --w) {
      if (!c.Text.empty()) c.Text += w % 13 == 0 ? ".\n" : " ";
      c.Text += words[zipf(rng)];
    }
    chunks.push_back(std::move(c));
  }
  std::vector<std::string> queries;
  std::uniform_int_distribution<int> queryWords(1, 4);
  for (int q = 0; q < 1000; ++q) {
    std::string text;
    for (int w = queryWords(rng); w > 0; --w) {
      if (!text.empty()) text += ' ';
      text += words[zipf(rng)];
    }
    queries.push_back(std::move(text));
  }
  fmt::print("corpus: {} chunks, {} distinct words, {} queries of 1 to 4 words\n", nChunks,
             words.size(), queries.size());

  // Building.
  auto t0 = Clock::now();
  auto lex = runner::recall::NewLexical(chunks);
  double buildOurs = secondsSince(t0);

  Plain plain;
  t0 = Clock::now();
  sqlite3_open(":memory:", &plain.db);
  exec(plain.db, "CREATE VIRTUAL TABLE t USING fts5(x); BEGIN;");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(plain.db, "INSERT INTO t(rowid, x) VALUES(?1, ?2)", -1, &ins, nullptr);
  std::string text;
  for (size_t i = 0; i < chunks.size(); ++i) {
    text = chunks[i].Title + " " + chunks[i].Text;
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(ins, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  exec(plain.db, "COMMIT;");
  double buildPlain = secondsSince(t0);
  t0 = Clock::now();
  exec(plain.db, "INSERT INTO t(t) VALUES('optimize');");
  double optimizePlain = secondsSince(t0);
  fmt::print("NewLexical:        {:>9.0f} chunks/s ({:.2f} s)\n", nChunks / buildOurs, buildOurs);
  fmt::print("plain FTS5 fill:   {:>9.0f} chunks/s ({:.2f} s; its optimize {:.2f} s more)\n",
             nChunks / buildPlain, buildPlain, optimizePlain);
  fmt::print("  ratio NewLexical / plain fill: {:.2f}\n", buildPlain / buildOurs);

  // Searching, one thread.
  size_t hits = 0;
  t0 = Clock::now();
  for (const auto& q : queries) hits += lex->Search(q, 24).size();
  double searchOurs = secondsSince(t0);

  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(plain.db, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY bm25(t) LIMIT 24", -1,
                     &sel, nullptr);
  size_t plainHits = 0;
  std::string match;
  t0 = Clock::now();
  for (const auto& q : queries) {
    match.clear();
    for (const auto& w : runner::recall::Tokens(q)) {
      if (!match.empty()) match += " OR ";
      match += "\"" + w + "\"";
    }
    sqlite3_bind_text(sel, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    while (sqlite3_step(sel) == SQLITE_ROW) ++plainHits;
    sqlite3_reset(sel);
  }
  double searchPlain = secondsSince(t0);
  sqlite3_finalize(sel);
  fmt::print("Search (k 24):     {:>9.0f} queries/s ({} hits)\n", queries.size() / searchOurs,
             hits);
  fmt::print("plain bm25 LIMIT 24: {:>7.0f} queries/s ({} hits)\n", queries.size() / searchPlain,
             plainHits);
  fmt::print("  ratio Search / plain bm25: {:.2f} (goal: at least 0.5)\n",
             searchPlain / searchOurs);
  bool searchMet =
      bench::verdict("recall search", fmt::format("{:.0f} queries/s", queries.size() / searchOurs),
                     fmt::format("{:.0f} queries/s (FTS5 bm25)", queries.size() / searchPlain),
                     searchPlain / searchOurs, ">= 0.5", searchPlain / searchOurs >= 0.5);

  // Searching on several threads at once, each running its share of 200 queries a thread.
  for (int threads : {1, 2, 4, 8}) {
    t0 = Clock::now();
    double cpu0 = cpuSeconds();
    {
      std::vector<std::jthread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
          for (size_t i = 0; i < 200; ++i)
            lex->Search(queries[(i * 7 + t * 131) % queries.size()], 24);
        });
      }
    }
    double s = secondsSince(t0);
    fmt::print("Search on {} threads: {:>8.0f} queries/s (cpu {:.1f} x wall)\n", threads,
               threads * 200.0 / s, (cpuSeconds() - cpu0) / s);
  }

  // The vector scan.
  std::normal_distribution<float> gauss(0, 1);
  std::vector<std::vector<float>> rows(nChunks, std::vector<float>(384));
  for (auto& r : rows) {
    for (float& f : r) f = gauss(rng);
  }
  auto vectors = runner::recall::NewVectors(384, rows);
  rows.clear();
  std::vector<float> q(384);
  const int vq = 50;
  t0 = Clock::now();
  size_t vhits = 0;
  for (int i = 0; i < vq; ++i) {
    for (float& f : q) f = gauss(rng);
    vhits += vectors->Search(q, 24).size();
  }
  double vs = secondsSince(t0);
  fmt::print("Vectors.Search over {} rows of 384: {:.1f} ms per query ({} hits)\n", nChunks,
             vs * 1000 / vq, vhits);
  int tree = reindexTree(rng);
  return tree == 0 && searchMet ? 0 : 1;
}
