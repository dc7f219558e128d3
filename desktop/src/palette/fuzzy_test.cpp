#include "desktop/src/palette/fuzzy.h"

#include <gtest/gtest.h>

#include <string>

namespace desktop::palette {
namespace {

TEST(FuzzyScore, Table) {
  struct Case {
    std::string query;
    std::string text;
    std::optional<FuzzyMatch> want;
  };
  const Case cases[] = {
      {"ab", "abc", FuzzyMatch{{0, 1}, 111}},
      {"q", "Quit", FuzzyMatch{{0}, 91}},
      {"ps", "Provider status", FuzzyMatch{{0, 9}, 49}},
      {"cc", "clipCount", FuzzyMatch{{0, 4}, 65}},
      {"rln", "Restart local node", FuzzyMatch{{0, 8, 14}, 63}},
      {"a1", "ab1", FuzzyMatch{{0, 2}, 75}},
      {"b", "2b", FuzzyMatch{{1}, -3}},
      {"a b", "ab", FuzzyMatch{{0, 1}, 112}},
      {"ab", "ab", FuzzyMatch{{0, 1}, 112}},
      {"zz", "abc", std::nullopt},
      {"a", "", std::nullopt},
      {"abcd", "abc", std::nullopt},
      {"", "", FuzzyMatch{{}, 0}},
      {"", "anything", FuzzyMatch{{}, 0}},
      {" \t\u3000\u00A0", "", FuzzyMatch{{}, 0}},
      // Upper case after upper case, and a letter after a digit, start no word.
      {"b", "AB", FuzzyMatch{{1}, -3}},
      {"b", "aB", FuzzyMatch{{1}, 21}},
      {"b", "a-b", FuzzyMatch{{2}, 18}},
      // Greedy: the first "b" is taken though the word-start one would score more.
      {"ab", "abxx b", FuzzyMatch{{0, 1}, 108}},
      // The leading gap is capped at 12 characters, the tail at 40.
      {"z", "aaaaaaaaaaaaaaaaaaaaz", FuzzyMatch{{20}, -36}},
      {"a", "a" + std::string(60, 'x'), FuzzyMatch{{0}, 54}},
      // Positions count characters, not bytes.
      {"d", "éd", FuzzyMatch{{1}, -3}},
      {"é", "Éa", FuzzyMatch{{0}, 93}},
      {"д", "диагностика", FuzzyMatch{{0}, 84}},
      {"диаг", "диагностика", FuzzyMatch{{0, 1, 2, 3}, 141}},
      // No normalisation: a precomposed é is not an e.
      {"e", "é", std::nullopt},
      {"e", "e\u0301", FuzzyMatch{{0}, 93}},
      // U+0130 lower-cases to "i" and a combining dot, two query characters.
      {"\u0130", "i\u0307", FuzzyMatch{{0, 1}, 112}},
      {"\u0130", "\u0130", std::nullopt},
      {"i", "\u0130x", FuzzyMatch{{0}, 93}},
      // A byte that is not UTF-8 counts as one character.
      {"x",
       "\xff"
       "x",
       FuzzyMatch{{1}, 21}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fuzzy_score(c.query, c.text), c.want) << c.query << " / " << c.text;
  }
}

}  // namespace
}  // namespace desktop::palette
