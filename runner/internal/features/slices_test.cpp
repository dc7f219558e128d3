#include "runner/internal/features/slices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::features {
namespace {

using Paths = std::vector<std::string>;

TEST(WordsTest, SplitWords) {
  struct Case {
    std::string text;
    Paths want;
  };
  const std::vector<Case> cases = {
      {"userName", {"user", "Name"}},
      {"XMLParser", {"XML", "Parser"}},
      {"utf8 base64", {"utf8", "base64"}},
      {"a--b__c", {"a", "b", "c"}},
      {"naïve", {"na", "ve"}},
      {"ABC", {"ABC"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitWords(c.text), c.want) << c.text;
}

TEST(WordsTest, Singular) {
  struct Case {
    std::string word;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"categories", "category"},
      {"ties", "tie"},
      {"payments", "payment"},
      {"classes", "classe"},
      {"status", "status"},
      {"class", "class"},
      {"analysis", "analysis"},
      {"keys", "keys"},
      {"bus", "bus"},
      {"cats", "cat"},
      {"carts", "cart"},
      {"atlas", "atlas"},
      {"photos", "photos"},
      {"series", "sery"},
      {"s", "s"},
  };
  for (const auto& c : cases) EXPECT_EQ(singular(c.word), c.want) << c.word;
}

TEST(WordsTest, StopWordLists) {
  EXPECT_EQ(stopWords().size(), 81u);
  EXPECT_EQ(folderStopWords().size(), 17u);
  EXPECT_FALSE(stopWords().contains("node"));
  EXPECT_EQ(wordsOf("UserPayments_api 2fa db Ui"), (Paths{"user", "payment"}));
}

TEST(TokensTest, TokensOf) {
  struct Case {
    std::string path;
    TokenMap want;
  };
  const std::vector<Case> cases = {
      {"src/auth/login.ts", {{"auth", 4}, {"login", 1}}},
      {"src/user-profile/edit.ts", {{"user-profile", 5}, {"user", 4}, {"profile", 4}, {"edit", 1}}},
      {"apps/web/src/cart/a.ts", {{"cart", 8}}},
      {"apps/web/a.ts", {{"web", 4}}},
      {"docs/billing.md", {{"billing", 2}}},
      {"guide/docs/billing.md", {{"guide", 2}, {"billing", 1}}},
      {"src/__tests__/auth.test.ts", {{"auth", 1}}},
      {"2024-05-01-launch-notes.md", {{"launch", 1}, {"note", 1}}},
      {"XMLParser.go", {{"xml", 1}, {"parser", 1}}},
      {"ui/db/x.go", {}},
      {"cart.spec.test.ts", {{"cart", 1}}},
      {".env", {{"env", 1}}},
      {"orders/.hidden/items.go", {{"order", 2}, {"hidden", 5}, {"item", 1}}},
      {"lib/_billing_/x.go", {{"billing", 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokensOf(c.path), c.want) << c.path;
}

TEST(TokensTest, AreaOf) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"apps/web/src/a.ts", "apps/web"},
      {"packages/ui/x.ts", "packages/ui"},
      {"src/a/b.go", "src"},
      {"README.md", "README.md"},
      {"/abs/x.go", ""},
      {"appsx/y/z.go", "appsx"},
  };
  for (const auto& c : cases) EXPECT_EQ(areaOf(c.path), c.want) << c.path;
}

TokenIndex indexOf(const std::map<std::string, int>& carriers) {
  TokenIndex index;
  for (const auto& [token, n] : carriers) {
    for (int i = 0; i < n; ++i) index[token]["f" + std::to_string(i)] = 1;
  }
  return index;
}

TEST(SynonymsTest, Examples) {
  using Map = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::map<std::string, int> carriers;
    Map want;
  };
  const std::vector<Case> cases = {
      {{{"sched", 2}, {"scheduler", 3}}, {{"sched", "scheduler"}}},
      {{{"sched", 3}, {"scheduler", 2}}, {{"scheduler", "sched"}}},
      {{{"sched", 2}, {"scheduler", 2}}, {{"sched", "scheduler"}}},
      {{{"auth", 3}, {"authentication", 1}}, {}},
      {{{"auth", 1}, {"author", 2}}, {{"auth", "author"}}},
      {{{"cat", 1}, {"cats", 2}}, {}},
      // abcd -> abcde -> abcdefghi: the chain resolves to its end.
      {{{"abcd", 1}, {"abcde", 2}, {"abcdefghi", 3}},
       {{"abcd", "abcdefghi"}, {"abcde", "abcdefghi"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(synonyms(indexOf(c.carriers)), c.want);
}

TEST(CandidatesTest, AreaOrWeightMakesACandidate) {
  Candidates oneArea = candidatesOf({"x/cart.ts", "x/cart_list.ts", "x/cart.test.ts"});
  EXPECT_FALSE(oneArea.spread.contains("cart"));
  EXPECT_EQ(oneArea.carriers.at("cart"), 3u);

  Candidates threeAreas = candidatesOf({"a1/cart.ts", "b1/cart.ts", "c1/cart.ts"});
  EXPECT_EQ(threeAreas.spread.at("cart"), 3u);

  Candidates twoFiles = candidatesOf({"shop/a.ts", "shop/b.ts"});
  EXPECT_FALSE(twoFiles.spread.contains("shop"));
}

TEST(CandidatesTest, SynonymsMergeBeforeCounting) {
  Candidates c = candidatesOf({"sched/a.go", "scheduler/b.go", "scheduler/c.go"});
  EXPECT_EQ(c.carriers.at("scheduler"), 3u);
  EXPECT_FALSE(c.carriers.contains("sched"));
  EXPECT_EQ(c.tokens.at("sched/a.go"), (TokenMap{{"scheduler", 2}}));
}

TEST(AssignTest, TieOrder) {
  Candidates c;
  c.tokens["f"] = {{"x", 2}, {"y", 2}, {"z", 9}};
  c.carriers = {{"x", 5}, {"y", 5}, {"z", 5}};
  struct Case {
    std::map<std::string, size_t, std::less<>> spread;
    std::map<std::string, size_t, std::less<>> carriers;
    std::set<std::string, std::less<>> excluded;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"x", 1}, {"y", 2}}, {{"x", 5}, {"y", 5}}, {}, "y"},  // larger spread
      {{{"x", 2}, {"y", 2}}, {{"x", 5}, {"y", 3}}, {}, "y"},  // fewer carriers
      {{{"x", 2}, {"y", 2}}, {{"x", 5}, {"y", 5}}, {}, "x"},  // byte order
      {{{"x", 2}, {"y", 1}}, {{"x", 5}, {"y", 5}}, {"x"}, "y"},
      {{{"x", 1}, {"y", 1}, {"z", 1}}, {{"x", 5}, {"y", 5}, {"z", 5}}, {}, "z"},  // weight
      {{}, {{"x", 5}, {"y", 5}}, {}, ""},
  };
  for (const auto& k : cases) {
    c.spread = k.spread;
    for (const auto& [t, n] : k.carriers) c.carriers[t] = n;
    auto got = assign({"f"}, c, k.excluded);
    EXPECT_EQ(got.contains("f") ? got.at("f") : "", k.want);
  }
}

TEST(PlaceTest, WeightsThenFolderCountsWithRoomThenRest) {
  using Groups = std::map<std::string, std::vector<std::string>>;
  const Groups groups = {{"alpha", {"a/x/1", "a/x/2"}}, {"beta", {"a/3"}}};
  struct Case {
    std::string name;
    Paths loose;
    PairWeights weights;
    int size;
    Groups want;
  };
  const std::vector<Case> cases = {
      {"nearest folder",
       {"a/x/9"},
       {},
       10,
       {{"alpha", {"a/x/1", "a/x/2", "a/x/9"}}, {"beta", {"a/3"}}}},
      {"nearest is full, look further up",
       {"a/x/9"},
       {},
       2,
       {{"alpha", {"a/x/1", "a/x/2"}}, {"beta", {"a/3", "a/x/9"}}}},
      {"everything full",
       {"a/x/9", "/top", "apps/web/q.ts"},
       {},
       1,
       {{"alpha", {"a/x/1", "a/x/2"}},
        {"beta", {"a/3"}},
        {"rest:a", {"a/x/9"}},
        {"rest:apps/web", {"apps/web/q.ts"}},
        {"rest:root", {"/top"}}}},
      {"weights first",
       {"a/x/9"},
       {{Pair::of("a/x/9", "a/3"), 0.5}, {Pair::of("a/x/9", "a/x/1"), 0}},
       10,
       {{"alpha", {"a/x/1", "a/x/2"}}, {"beta", {"a/3", "a/x/9"}}}},
      {"weights to unowned files count nothing",
       {"a/x/9"},
       {{Pair::of("a/x/9", "z"), 1}},
       10,
       {{"alpha", {"a/x/1", "a/x/2", "a/x/9"}}, {"beta", {"a/3"}}}},
      // b/1 goes to beta by its weight and counts there in folder b, so b/2 follows it; without
      // that count b/2 would fall through to the top, where alpha leads.
      {"placed files count for later ones",
       {"b/2", "b/1"},
       {{Pair::of("b/1", "a/3"), 1}},
       10,
       {{"alpha", {"a/x/1", "a/x/2"}}, {"beta", {"a/3", "b/1", "b/2"}}}},
  };
  for (const auto& c : cases) {
    Groups g = groups;
    place(c.loose, g, c.weights, SurveyOptions{.maxSliceSize = c.size});
    EXPECT_EQ(g, c.want) << c.name;
  }
  Groups none;
  place({"a"}, none, {}, {});
  EXPECT_TRUE(none.empty());
}

Paths shopFiles(int cart, int till, bool loose) {
  Paths out;
  for (int i = 0; i < cart; ++i) out.push_back("cart/shop/" + std::to_string(i) + ".go");
  for (int i = 0; i < till; ++i) out.push_back("till/shop/" + std::to_string(i) + ".go");
  if (loose) out.push_back("shop/x.go");
  return out;
}

std::vector<std::pair<std::string, size_t>> shape(const std::vector<Slice>& slices) {
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& s : slices) out.emplace_back(s.name, s.members.size());
  return out;
}

TEST(SliceByNameTest, Shapes) {
  using Shape = std::vector<std::pair<std::string, size_t>>;
  struct Case {
    std::string name;
    Paths paths;
    Shape want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"no group of three", {"a1/auth.go", "b1/auth.go", "c1/billing.go"}, {}},
      {"auth", {"src/auth/login.ts", "src/auth/logout.ts", "src/auth/signup.ts"}, {{"auth", 3}}},
      {"60 stays whole", shopFiles(30, 30, false), {{"shop", 60}}},
      {"61 is cut", shopFiles(31, 30, false), {{"shop/cart", 31}, {"shop/till", 30}}},
      {"cut with a remainder",
       shopFiles(31, 30, true),
       {{"shop/cart", 31}, {"shop/till", 30}, {"shop", 1}}},
      {"one sub-token is no cut", shopFiles(59, 2, false), {{"shop", 61}}},
      {"order by size, then name",
       {"x/cart/1.go", "x/cart/2.go", "x/cart/3.go", "x/cart/4.go", "x/billing/1.go",
        "x/billing/2.go", "x/billing/3.go", "x/auth/1.go", "x/auth/2.go", "x/auth/3.go",
        "loose.md"},
       {{"cart", 5}, {"auth", 3}, {"billing", 3}}},
  };
  for (const auto& c : cases) {
    auto slices = SliceByName(c.paths, {}, {});
    EXPECT_EQ(shape(slices), c.want) << c.name;
    size_t total = 0;
    for (const auto& s : slices) {
      EXPECT_TRUE(std::is_sorted(s.members.begin(), s.members.end())) << c.name;
      total += s.members.size();
    }
    if (!slices.empty()) {
      EXPECT_EQ(total, c.paths.size()) << c.name;
    }
  }
}

TEST(SliceByNameTest, InputOrderDoesNotMatter) {
  Paths paths = shopFiles(31, 30, true);
  Paths reversed(paths.rbegin(), paths.rend());
  EXPECT_EQ(SliceByName(paths, {}, {}), SliceByName(reversed, {}, {}));
  // A slice size below 1 stands for the defaults.
  EXPECT_EQ(SliceByName(paths, {}, {.maxSliceSize = 0}), SliceByName(paths, {}, {}));
}

}  // namespace
}  // namespace runner::features
