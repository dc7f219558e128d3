#include "core/cache/cache.h"

#include <gtest/gtest.h>

namespace core::cache {
namespace {

model::BlockDef def(std::string id, std::string kind, std::string side,
                    std::vector<model::BlockRef> refs = {}) {
  model::BlockDef d;
  d.ID = id;
  d.Name = id;
  d.Kind = std::move(kind);
  d.Side = std::move(side);
  d.Refs = std::move(refs);
  return d;
}

struct FoldCase {
  std::string name;
  model::BlockDef block;
  std::vector<Result> upstream;
  std::string verdict;
  bool settled;
  std::vector<std::string> sources;
  std::string reason;
};

TEST(CacheTest, FoldVerdicts) {
  Result a = Local(def("a", "non-deterministic", "pure"));
  Result b = Local(def("b", "non-deterministic", "effect"));
  Result x = Local(def("x", "non-deterministic", "pure"));
  Result settled = Local(def("s", "deterministic", "pure"));
  const std::vector<FoldCase> cases = {
      {"pure alone",
       def("p", "deterministic", "pure"),
       {},
       "memo",
       true,
       {},
       "pure: the same content over the same inputs is the same output, forever"},
      {"pure over non-deterministic",
       def("p", "deterministic", "pure"),
       {a, settled},
       "memo",
       false,
       {"a"},
       "pure over a non-deterministic value: memoizable against that record, never a settled "
       "fact (non-deterministic: a)"},
      {"effect over two",
       def("e", "compute", "effect"),
       {b, a},
       "attempt",
       false,
       {"a", "b"},
       "effect over a non-deterministic value: only the idempotent attempt may be replayed, "
       "never a settled fact (non-deterministic: a, b)"},
      {"effect alone",
       def("e", "compute", "effect"),
       {settled},
       "attempt",
       true,
       {},
       "effect: not a fact — only the idempotent attempt may be replayed"},
      {"record over record",
       def("r", "non-deterministic", "effect"),
       {x, x},
       "record",
       false,
       {"r", "x"},
       "non-deterministic: the run is recorded as one observation, never replayed as an "
       "answer"},
  };
  for (const auto& c : cases) {
    std::vector<const Result*> up;
    for (const auto& u : c.upstream) up.push_back(&u);
    Result r = Fold(up, c.block);
    EXPECT_EQ(r.Block, c.block.ID) << c.name;
    EXPECT_EQ(r.Verdict, c.verdict) << c.name;
    EXPECT_EQ(r.Settled, c.settled) << c.name;
    EXPECT_EQ(r.Sources, c.sources) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
  }
}

TEST(CacheTest, SourcesAlwaysAnArray) {
  EXPECT_EQ(base::json::encode(toJSON(Local(def("p", "deterministic", "pure")))),
            R"({"block":"p","verdict":"memo","reason":"pure: the same content over the same )"
            R"(inputs is the same output, forever","settled":true,"sources":[]})");
}

TEST(CacheTest, StraightJSONIsTheTreeEncoding) {
  Result a = Local(def("a<&>", "non-deterministic", "pure"));
  Result b = Local(def("b\u2028\xff", "non-deterministic", "effect"));
  std::vector<Result> results = {Local(def("p", "deterministic", "pure")), a, b,
                                 Fold({&a, &b}, def("\"e\"", "compute", "effect"))};
  for (const auto& r : results) {
    std::string straight = "x";
    appendJSON(straight, r);
    EXPECT_EQ(straight, "x" + base::json::encode(toJSON(r))) << r.Block;
  }
}

// Down a graph most blocks depend on what one producer does: they hold its list, not a copy.
TEST(CacheTest, SourcesAreSharedWhereTheyAreTheSame) {
  Result a = Local(def("a", "non-deterministic", "pure"));
  Result b = Local(def("b", "non-deterministic", "pure"));
  Result pa = Fold({&a}, def("pa", "deterministic", "pure"));
  EXPECT_TRUE(pa.Sources.shares(a.Sources));
  Result again = Fold({&pa, &a}, def("again", "deterministic", "effect"));
  EXPECT_TRUE(again.Sources.shares(a.Sources));
  Result both = Fold({&a, &b}, def("both", "deterministic", "pure"));
  EXPECT_EQ(both.Sources, (std::vector<std::string>{"a", "b"}));
  Result under = Fold({&b, &both, &pa}, def("under", "deterministic", "pure"));
  EXPECT_TRUE(under.Sources.shares(both.Sources));
  Result self = Fold({&pa}, def("self", "non-deterministic", "pure"));
  EXPECT_EQ(self.Sources, (std::vector<std::string>{"a", "self"}));
  EXPECT_FALSE(self.Sources.shares(a.Sources));

  // So is the reason of the same verdict over them; another verdict has one of its own.
  const std::string memoOverBoth =
      "pure over a non-deterministic value: memoizable against that record, never a settled fact "
      "(non-deterministic: a, b)";
  EXPECT_EQ(both.Reason, memoOverBoth);
  EXPECT_TRUE(under.Reason.shares(both.Reason));
  Result effect = Fold({&under}, def("effect", "deterministic", "effect"));
  EXPECT_TRUE(effect.Sources.shares(both.Sources));
  EXPECT_FALSE(effect.Reason.shares(both.Reason));
  EXPECT_EQ(effect.Reason,
            "effect over a non-deterministic value: only the idempotent attempt may be replayed, "
            "never a settled fact (non-deterministic: a, b)");
  Result afterEffect = Fold({&under, &effect}, def("after", "deterministic", "effect"));
  EXPECT_TRUE(afterEffect.Reason.shares(effect.Reason));

  EXPECT_EQ(SourceList({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SourceList({}).empty());
  EXPECT_EQ(SourceList({"x"}), SourceList({"x"}));
  EXPECT_FALSE(SourceList({"x"}) == SourceList({"y"}));
}

TEST(CacheTest, LongSourceListsAreCut) {
  std::vector<Result> up;
  for (int i = 0; i < 25; ++i)
    up.push_back(Local(def(fmt::format("n{:02}", i), "non-deterministic", "pure")));
  std::vector<const Result*> ptrs;
  for (const auto& u : up) ptrs.push_back(&u);
  Result r = Fold(ptrs, def("p", "deterministic", "pure"));
  EXPECT_EQ(r.Sources.size(), 25u);
  EXPECT_TRUE(r.Reason.view().ends_with("n18, n19, … and 5 more)")) << r.Reason;
}

TEST(CacheTest, Graph) {
  model::BlockGraph g;
  g.ID = "g";
  g.Root = "top";
  g.Blocks = std::vector<model::BlockDef>{
      def("top", "deterministic", "pure", {{"contains", "nd", ""}, {"uses", "ghost", ""}}),
      def("nd", "non-deterministic", "pure"),
      def("plain", "deterministic", "pure", {{"uses", "ghost", ""}}),
  };
  auto rs = Graph(g);
  ASSERT_TRUE(rs) << rs.error().message();
  ASSERT_EQ(rs->size(), 3u);
  EXPECT_EQ((*rs)[0].Block, "top");
  EXPECT_FALSE((*rs)[0].Settled);
  EXPECT_EQ((*rs)[0].Sources, std::vector<std::string>{"nd"});
  EXPECT_EQ((*rs)[1].Verdict, "record");
  EXPECT_TRUE((*rs)[2].Settled);
}

TEST(CacheTest, GraphCycleOfAnyKind) {
  model::BlockGraph g;
  g.Blocks = std::vector<model::BlockDef>{
      def("a", "deterministic", "pure", {{"contains", "b", ""}}),
      def("b", "deterministic", "pure", {{"uses", "a", ""}}),
  };
  auto rs = Graph(g);
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().message(), "cache: dependency cycle through \"a\"");
}

TEST(CacheTest, LongChainWalksWithoutRecursion) {
  model::BlockGraph g;
  std::vector<model::BlockDef> blocks;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    std::vector<model::BlockRef> refs;
    if (i + 1 < n) refs.push_back({"uses", "b" + std::to_string(i + 1), ""});
    blocks.push_back(
        def("b" + std::to_string(i), i + 1 == n ? "non-deterministic" : "data", "pure", refs));
  }
  g.Blocks = std::move(blocks);
  auto rs = Graph(g);
  ASSERT_TRUE(rs);
  EXPECT_EQ((*rs)[0].Sources, std::vector<std::string>{"b99999"});
}

}  // namespace
}  // namespace core::cache
