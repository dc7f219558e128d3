#include "runner/internal/recall/lexical.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "runner/internal/recall/fuse.h"

namespace runner::recall {
namespace {

Chunk chunkOf(std::string key, std::string text, std::string doc = "") {
  Chunk c;
  c.Key = std::move(key);
  c.Source = "files";
  c.DocID = doc.empty() ? c.Key : std::move(doc);
  c.Text = std::move(text);
  return c;
}

TEST(Lexical, ScoresBm25OverExactAndFoldedKeys) {
  auto lex = NewLexical({chunkOf("a", "alpha beta"), chunkOf("b", "gamma delta epsilon")});
  auto hits = lex->Search("alpha", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Chunk.Key, "a");
  EXPECT_EQ(hits[0].Rank, 1);
  EXPECT_NEAR(hits[0].Score, 1.132369, 5e-7);
  // The two halves: the exact key and the folded key "alph" at half weight.
  EXPECT_NEAR(accumulate(1, 2, 1, 2, 2.5, 1), 0.754913, 5e-7);
  EXPECT_NEAR(accumulate(1, 2, 1, 2, 2.5, 0.5), 0.377456, 5e-7);
}

TEST(Lexical, FindsTheOtherScriptThroughTheFold) {
  auto lex = NewLexical({chunkOf("ru", "Поездка в Москва летом"), chunkOf("en", "Trip to Moscow"),
                         chunkOf("x", "nothing here")});
  auto hits = lex->Search("москва", 10);
  ASSERT_EQ(hits.size(), 2u);
  // The exact match earns its exact key too and comes first.
  EXPECT_EQ(hits[0].Chunk.Key, "ru");
  EXPECT_EQ(hits[1].Chunk.Key, "en");
  EXPECT_EQ(hits[1].Rank, 2);
  EXPECT_GT(hits[0].Score, hits[1].Score);
}

TEST(Lexical, ExactAndFoldedKeysCountOnlyInTheirColumn) {
  // "alph" as a written word is an exact key; the query "alph" must not meet the folded key of
  // "alpha" through the exact column, nor the other way round, beyond its own fold.
  auto lex = NewLexical({chunkOf("a", "alph"), chunkOf("b", "alpha"), chunkOf("c", "zzz yyy")});
  auto hits = lex->Search("alph", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Chunk.Key, "a");
  // "b" is reached only through the folded key at half weight; in "a" the folded phrase counts
  // its one folded instance, not the exact word that reads the same.
  const double avg = 4.0 / 3;
  EXPECT_NEAR(hits[0].Score, accumulate(1, 3, 1, 1, avg, 1) + accumulate(2, 3, 1, 1, avg, 0.5),
              1e-12);
  EXPECT_NEAR(hits[1].Score, accumulate(2, 3, 1, 1, avg, 0.5), 1e-12);
}

TEST(Lexical, RepeatedQueryWordsCountTwiceAndTiesGoByKey) {
  auto lex = NewLexical(
      {chunkOf("k2", "same words"), chunkOf("k1", "same words"), chunkOf("k3", "other text")});
  auto once = lex->Search("same", 10);
  auto twice = lex->Search("same same", 10);
  ASSERT_EQ(once.size(), 2u);
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(once[0].Chunk.Key, "k1");
  EXPECT_EQ(once[1].Chunk.Key, "k2");
  EXPECT_NEAR(twice[0].Score, 2 * once[0].Score, 1e-12);
  EXPECT_EQ(lex->Search("same", 1).size(), 1u);
}

TEST(Lexical, EmptyCases) {
  auto empty = NewLexical(std::vector<Chunk>{});
  EXPECT_TRUE(empty->Search("alpha", 5).empty());
  auto lex = NewLexical({chunkOf("a", "alpha beta")});
  EXPECT_TRUE(lex->Search("alpha", 0).empty());
  EXPECT_TRUE(lex->Search("", 5).empty());
  EXPECT_TRUE(lex->Search("! a ?", 5).empty());
  EXPECT_TRUE(lex->Search("missing", 5).empty());
  // Query text cannot reach the match syntax.
  EXPECT_TRUE(lex->Search("\"alpha\" OR NEAR(", 5).size() == 1);
}

TEST(Lexical, TitleTokensCount) {
  Chunk c = chunkOf("a", "body text");
  c.Title = "Release notes";
  auto lex = NewLexical({c, chunkOf("b", "more body")});
  auto hits = lex->Search("release", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Chunk.Title, "Release notes");
}

TEST(Lexical, EightThreadsSearchOneIndex) {
  std::vector<Chunk> chunks;
  for (int i = 0; i < 500; ++i) {
    chunks.push_back(chunkOf("c" + std::to_string(i), "word" + std::to_string(i % 50) + " common"));
  }
  auto lex = NewLexical(std::move(chunks));
  auto want = lex->Search("word7 common", 24);
  ASSERT_EQ(want.size(), 24u);
  std::atomic<int> mismatches{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto got = lex->Search("word7 common", 24);
          if (got.size() != want.size()) {
            ++mismatches;
            continue;
          }
          for (size_t j = 0; j < got.size(); ++j) {
            if (got[j].Chunk.Key != want[j].Chunk.Key || got[j].Score != want[j].Score) {
              ++mismatches;
            }
          }
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Lexical, OnePassTokensAreTokens) {
  // Random texts over ASCII, Latin and Cyrillic letters, digits of other scripts, signs that
  // lower-case into ASCII and bytes that are no UTF-8.
  static const char* pieces[] = {"a", "Z",  "7", " ", ".",    "_",    "Ж",        "ё",  "É", "ß",
                                 "٣", "日", "İ", "K", "\xff", "\xc3", "\xe2\x82", "\n", "-", "Ω"};
  uint64_t s = 99;
  std::string buf;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int i = static_cast<int>(s % 23); i >= 0; --i) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      text += pieces[(s >> 33) % (sizeof pieces / sizeof *pieces)];
    }
    std::vector<std::string> got;
    eachToken(
        text, buf,
        [](void* out, std::string_view t) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(t);
        },
        &got);
    ASSERT_EQ(got, Tokens(text)) << text;
    ASSERT_EQ(TokenCount(text), got.size()) << text;
  }
}

TEST(TermTable, InternsAndFinds) {
  TermTable t;
  bool fresh = false;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(t.intern("k" + std::to_string(i), fresh), static_cast<uint32_t>(i));
    ASSERT_TRUE(fresh);
  }
  EXPECT_EQ(t.intern("k42", fresh), 42u);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(t.find("k4999"), 4999u);
  EXPECT_EQ(t.find("k5000"), TermTable::kNone);
  EXPECT_EQ(t.find(""), TermTable::kNone);
  EXPECT_EQ(t.at(7), "k7");
  EXPECT_EQ(t.size(), 5000u);
}

Hit hitOf(std::string key, int rank, std::string doc = "") {
  return Hit{chunkOf(std::move(key), "one two three", std::move(doc)), rank, 0};
}

TEST(Fuse, OrdersAndCaps) {
  // a: 1/61 + 1/63 = 0.032266; c: 1/61 = 0.016393; b: 1/62.
  EXPECT_NEAR(1.0 / 61 + 1.0 / 63, 0.032266, 5e-7);
  EXPECT_NEAR(1.0 / 61, 0.016393, 5e-7);
  auto r = Fuse({hitOf("a", 1), hitOf("b", 2)}, {hitOf("c", 1), hitOf("a", 3)}, 0, 0, 0);
  ASSERT_EQ(r.Chunks.size(), 3u);
  EXPECT_TRUE(r.Vector);
  EXPECT_EQ(r.Chunks[0].Key, "a");
  EXPECT_EQ(r.Chunks[1].Key, "c");
  EXPECT_EQ(r.Chunks[2].Key, "b");
  EXPECT_EQ(r.Tokens, 3 * 3);  // 3 tokens * 1.3, cut to 3, per chunk

  // A third chunk of one document is never taken; equal scores go by key.
  auto cap = Fuse(
      {hitOf("x1", 1, "doc"), hitOf("x2", 2, "doc"), hitOf("x3", 3, "doc"), hitOf("y", 4, "other")},
      {}, 0, 0, 0);
  ASSERT_EQ(cap.Chunks.size(), 3u);
  EXPECT_EQ(cap.Chunks[0].Key, "x1");
  EXPECT_EQ(cap.Chunks[1].Key, "x2");
  EXPECT_EQ(cap.Chunks[2].Key, "y");
  EXPECT_FALSE(cap.Vector);

  auto limited = Fuse({hitOf("a", 1), hitOf("b", 2), hitOf("c", 3)}, {}, 2, 0, 0);
  EXPECT_EQ(limited.Chunks.size(), 2u);
}

TEST(Fuse, BudgetTakesTheFirstChunkWhateverItCosts) {
  std::string big;
  for (int i = 0; i < 2500; ++i) big += "w" + std::to_string(i) + " ";
  Hit first{chunkOf("big", big, "d1"), 1, 0};
  auto r = Fuse({first, hitOf("small", 2, "d2")}, {}, 0, 0, 0);
  ASSERT_EQ(r.Chunks.size(), 1u);
  EXPECT_EQ(r.Chunks[0].Key, "big");
  EXPECT_EQ(r.Tokens, 3250);

  // A chunk that does not fit is skipped, and a smaller one later still may.
  std::string mid;
  for (int i = 0; i < 1000; ++i) mid += "m" + std::to_string(i) + " ";
  auto fit = Fuse({hitOf("s1", 1, "d1"), Hit{chunkOf("mid", mid, "d2"), 2, 0},
                   Hit{chunkOf("mid2", mid, "d3"), 3, 0}, hitOf("s2", 4, "d4")},
                  {}, 0, 0, 0);
  ASSERT_EQ(fit.Chunks.size(), 3u);
  EXPECT_EQ(fit.Chunks[0].Key, "s1");
  EXPECT_EQ(fit.Chunks[1].Key, "mid");
  EXPECT_EQ(fit.Chunks[2].Key, "s2");
  EXPECT_EQ(fit.Tokens, 3 + 1300 + 3);
}

TEST(Fuse, EmptyLists) {
  auto r = Fuse({}, {}, 0, 0, 0);
  EXPECT_TRUE(r.Chunks.empty());
  EXPECT_EQ(r.Tokens, 0);
  EXPECT_FALSE(r.Vector);
}

}  // namespace
}  // namespace runner::recall
