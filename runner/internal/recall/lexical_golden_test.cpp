// The answers of the lexical index, the fused search and the vocabulary over a fixed corpus,
// compared with the answers the index gave when it was built on an FTS5 table: ids, ranks and
// scores of every hit, the fused chunks and their token estimate, every vocabulary term.
//
// RECALL_GOLDEN_DUMP=<file> writes the answers of the code as it is to the file instead.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runner/internal/recall/lexical.h"
#include "runner/internal/recall/lexical_golden_want.h"
#include "runner/internal/recall/service.h"

namespace runner::recall {
namespace {

// A fixed generator, so the corpus is the same with every standard library.
struct Lcg {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

std::vector<std::string> words() {
  static const char* latin[] = {"ka", "mo", "ri", "sa", "te", "lo", "vi", "na", "pe", "du"};
  static const char* cyr[] = {"ка", "мо", "ри", "са", "те", "ло", "ви", "на", "пе", "ду"};
  Lcg g{11};
  std::vector<std::string> out;
  for (int i = 0; i < 120; ++i) {
    const char** set = i % 3 == 2 ? cyr : latin;
    std::string w;
    for (int s = 2 + static_cast<int>(g.below(3)); s > 0; --s) w += set[g.below(10)];
    if (i % 5 == 0) w += std::to_string(i % 4);
    out.push_back(w);
  }
  // Words that meet each other only through the fold, odd scripts, case, digits and bytes that
  // are no UTF-8.
  for (const char* w :
       {"Moscow", "Москва",   "MOSKVA",  "cyclic", "sikl", "Quick",  "kvik",    "naïve",
        "ÉCOLE",  "école",    "x",       "7",      "42",   "C++",    "foo_bar", "a-b",
        "v1.2",   "\xff\xfe", "caf\xc3", "Ёлка",   "елка", "日本語", "straße",  "STRASSE",
        "Ωmega",  "yes",      "wyes",    "ccc",    "ЩУКА", "shuka"}) {
    out.emplace_back(w);
  }
  return out;
}

class FixedSource final : public Source {
 public:
  explicit FixedSource(std::vector<Doc> docs) : docs_(std::move(docs)) {}
  base::Result<SourceDocs> Docs(const base::Context&,
                                const std::map<std::string, std::string>&) override {
    SourceDocs out;
    out.changed = docs_;
    return out;
  }
  std::string ID() const override { return "files"; }

 private:
  std::vector<Doc> docs_;
};

std::vector<Doc> corpus() {
  auto vocab = words();
  Lcg g{2026};
  std::vector<Doc> docs;
  static const char* seps[] = {" ", " ", " ", ", ", ".\n", "\n\n# Part ", "\t", " (", ") ", "/"};
  for (int d = 0; d < 90; ++d) {
    Doc doc;
    doc.Source = "files";
    doc.ID = fmt::format("/ws/p{}/doc{}.md", d % 4, d);
    doc.Title = d % 7 == 0 ? "" : fmt::format("Doc {} {}", d, vocab[g.below(40)]);
    doc.Ref = fmt::format("p{}/doc{}.md", d % 4, d);
    doc.At = 1700000000 + d;
    int n = 5 + static_cast<int>(g.below(d % 9 == 0 ? 220 : 60));
    for (int w = 0; w < n; ++w) {
      // Skewed towards the first words, so some keys are in most documents.
      uint32_t r = g.below(static_cast<uint32_t>(vocab.size()));
      uint32_t pick = g.below(2) == 0 ? r % 15 : r;
      if (w > 0) doc.Text += seps[g.below(10)];
      doc.Text += vocab[pick];
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

std::vector<std::string> queries() {
  auto vocab = words();
  std::vector<std::string> out = {
      "Moscow",  "москва",     "mskv",    "kvik quick", "naive",   "ecole",
      "7",       "x",          "42 v1",   "c++",        "foo_bar", "ёлка",
      "strasse", "shuka щука", "yes yes", "",           "! ?",     "\"mo\" OR NEAR(",
      "Part",    "doc",        "日本語",  "ωmega",      "\xff",    "cafe"};
  Lcg g{5};
  for (int i = 0; i < 30; ++i) {
    std::string q;
    for (int w = 1 + static_cast<int>(g.below(4)); w > 0; --w) {
      if (!q.empty()) q += ' ';
      uint32_t r = g.below(static_cast<uint32_t>(vocab.size()));
      q += vocab[i % 2 == 0 ? r % 20 : r];
    }
    out.push_back(q);
  }
  return out;
}

std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string dump() {
  auto docs = corpus();
  Config cfg;
  cfg.Chunk.Size = 240;
  cfg.Chunk.Overlap = 30;
  cfg.Sources = {std::make_shared<FixedSource>(docs)};
  Service svc(cfg);
  if (!svc.Reindex(base::Context::background())) return "reindex failed";
  std::vector<Chunk> chunks;
  for (const auto& d : docs) {
    for (auto& c : Split(cfg.Chunk.Size, cfg.Chunk.Overlap, d)) chunks.push_back(std::move(c));
  }
  auto lex = NewLexical(chunks);
  std::string out = fmt::format("chunks {}\n", chunks.size());
  for (const auto& q : queries()) {
    out += fmt::format("q {}\n", escaped(q));
    for (int k : {3, 500}) {
      for (const auto& h : lex->Search(q, k)) {
        out += fmt::format("h{} {} {} {:.17g}\n", k, h.Rank, h.Chunk.Key, h.Score);
      }
    }
    for (int limit : {0, 4}) {
      auto r = svc.Recall(base::Context::background(), q, limit);
      if (!r) {
        out += "r error\n";
        continue;
      }
      out += fmt::format("r{} {} {}", limit, r->Tokens, r->Vector ? 1 : 0);
      for (const auto& c : r->Chunks) out += " " + c.Key;
      out += "\n";
    }
  }
  for (const auto& t : collectTerms(chunks)) out += fmt::format("t {}\n", escaped(t));
  return out;
}

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Two hit lines agree when all but the score match exactly and the scores within 1e-12.
bool sameLine(const std::string& got, const std::string& want) {
  if (got == want) return true;
  if (!got.starts_with("h") || !want.starts_with("h")) return false;
  auto gs = got.rfind(' ');
  auto ws = want.rfind(' ');
  if (got.substr(0, gs) != want.substr(0, ws)) return false;
  double a = std::strtod(got.c_str() + gs + 1, nullptr);
  double b = std::strtod(want.c_str() + ws + 1, nullptr);
  return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b));
}

TEST(LexicalGolden, AnswersAsBefore) {
  std::string got = dump();
  if (const char* path = std::getenv("RECALL_GOLDEN_DUMP")) {
    std::ofstream(path) << got;
    GTEST_SKIP() << "answers written to " << path;
  }
  auto g = linesOf(got);
  auto w = linesOf(kGoldenWant);
  ASSERT_GT(w.size(), 100u);
  for (size_t i = 0; i < std::min(g.size(), w.size()); ++i) {
    ASSERT_TRUE(sameLine(g[i], w[i]))
        << "line " << i + 1 << "\n got: " << g[i] << "\nwant: " << w[i];
  }
  EXPECT_EQ(g.size(), w.size());
}

}  // namespace
}  // namespace runner::recall
