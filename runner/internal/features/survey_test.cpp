#include "runner/internal/features/survey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::features {
namespace {

using Paths = std::vector<std::string>;

Paths numbered(const std::string& prefix, int n) {
  Paths out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(UniqueSlugTest, Table) {
  SlugSet slugs;
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Big Data / API", "big-data---api"},
      {"---", "feature"},
      {"-_-", "feature-2"},
      {"Data Store", "data-store"},
      {"data_store", "data-store-2"},
      {"rest:src-x", "restsrc-x"},
      {"Ünïcode\tC++", "ncodec"},
      {"other in src", "other-in-src"},
  };
  for (const auto& c : cases) EXPECT_EQ(uniqueSlug(c.text, slugs), c.want) << c.text;
  EXPECT_TRUE(slugs.contains("data-store-2"));
}

TEST(AssembleTest, GroupsChildrenAndRestNames) {
  DoorLists doors = {{"api/a", {"net/http"}}, {"api/auth/1", {"fetch", "net/http"}}};
  std::vector<Slice> slices = {
      {"api/auth", {"api/auth/2", "api/auth/1"}},
      {"api", {"api/a"}},
      {"api/billing", {"api/billing/1"}},
      {"api/", {"api/b"}},
      {"rest:src", {"src/z"}},
      {"rest:src/x", {"src/x/1"}},
      {"rest:apps/web", {"apps/web/1"}},
  };
  std::vector<Feature> got = assemble(slices, doors);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0],
            (Feature{.id = "api",
                     .name = "api",
                     .source = "inferred",
                     .outward = {"fetch", "net/http"},
                     .members = {"api/a", "api/auth/1", "api/auth/2", "api/b", "api/billing/1"},
                     .children = {{.id = "api-auth",
                                   .name = "auth",
                                   .source = "inferred",
                                   .outward = {"fetch", "net/http"},
                                   .members = {"api/auth/1", "api/auth/2"}},
                                  {.id = "api-billing",
                                   .name = "billing",
                                   .source = "inferred",
                                   .members = {"api/billing/1"}}}}));
  EXPECT_EQ(got[1].id, "other-in-src");
  EXPECT_EQ(got[1].name, "other in src");
  EXPECT_EQ(got[1].members, (Paths{"src/x/1", "src/z"}));
  ASSERT_EQ(got[1].children.size(), 1u);
  EXPECT_EQ(got[1].children[0].id, "restsrc-x");
  EXPECT_EQ(got[2].id, "other-in-apps");
  ASSERT_EQ(got[2].children.size(), 1u);
  EXPECT_EQ(got[2].children[0].id, "restapps-web");
  EXPECT_EQ(got[2].children[0].name, "web");
}

TEST(AssembleTest, OrderAndSlugClashes) {
  std::vector<Slice> slices = {
      {"c", numbered("c", 5)},
      {"b", numbered("b", 9)},
      {"a", numbered("a", 9)},
      {"Data Store", {"d1"}},
      {"data_store", {"d2"}},
      // The child's slug meets a top-level one and gives way.
      {"data/store", {"d3"}},
  };
  std::vector<Feature> got = assemble(slices, {});
  std::vector<std::string> ids;
  for (const auto& f : got) ids.push_back(f.id);
  EXPECT_EQ(ids, (Paths{"a", "b", "c", "data", "data-store", "data-store-2"}));
  EXPECT_EQ(got[3].children[0].id, "data-store-3");

  // Ids already taken (declared ones) are never handed out again.
  got = assemble({{"billing", {"billing/a.ts"}}, {"billing/api", {"billing/api/x.ts"}}}, {},
                 {"billing", "billing-api"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "billing-2");
  EXPECT_EQ(got[0].name, "billing");
  EXPECT_EQ(got[0].children[0].id, "billing-api-2");
}

TEST(WeightsTest, ImportsAndCoChange) {
  Pair both = Pair::of("a", "b");
  Pair change = Pair::of("c", "d");
  Pair import = Pair::of("e", "f");
  PairWeights w = pairWeights({{both, 2}, {import, 7}, {Pair::of("x", "y"), 0}},
                              {{both, 0.5}, {change, 0.25}, {Pair::of("x", "z"), 3}});
  EXPECT_DOUBLE_EQ(w.at(both), 0.8);
  EXPECT_DOUBLE_EQ(w.at(change), 0.1);
  EXPECT_DOUBLE_EQ(w.at(import), 0.6);
  EXPECT_DOUBLE_EQ(w.at(Pair::of("x", "z")), 0.4);
  EXPECT_FALSE(w.contains(Pair::of("x", "y")));
}

TEST(LinkFeaturesTest, SumsPerOwnerPairAndOrder) {
  std::vector<Feature> features = {
      {.id = "a", .members = {"a1", "a2"}},
      {.id = "b", .members = {"b1", "b2"}},
      {.id = "c", .members = {"c1"}},
  };
  PairWeights imports = {{Pair::of("a1", "b1"), 2},    {Pair::of("a2", "b2"), 1},
                         {Pair::of("b1", "a2"), 1},    {Pair::of("a1", "a2"), 5},
                         {Pair::of("a1", "loose"), 5}, {Pair::of("c1", "a1"), 1}};
  PairWeights changes = {
      {Pair::of("a1", "c1"), 0.25}, {Pair::of("b1", "c1"), 0.5}, {Pair::of("b2", "c1"), 0.5}};
  EXPECT_EQ(linkFeatures(features, imports, changes),
            (std::vector<Link>{{.from = "b", .to = "c", .kind = "changes", .weight = 1},
                               {.from = "a", .to = "c", .kind = "changes", .weight = 0.25},
                               {.from = "a", .to = "b", .kind = "imports", .weight = 4},
                               {.from = "a", .to = "c", .kind = "imports", .weight = 1}}));
}

class SurveyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::makeDirAll(root_));
    ASSERT_TRUE(base::fs::makeDirAll(tmp_.path() + "/home"));
    env_.set("HOME", tmp_.path() + "/home");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    // No git history here: the survey weighs by imports alone.
    env_.set("GIT_CEILING_DIRECTORIES", tmp_.path());
  }

  void write(const std::string& rel, std::string_view data = "") {
    std::string p = root_ + "/" + rel;
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(p)));
    ASSERT_TRUE(base::fs::writeFileAtomic(p, data, 0644));
  }

  testsupport::TempDir tmp_{"vemora-features-survey"};
  std::string root_ = tmp_.path() + "/proj";
  testsupport::ScopedEnv env_;
};

TEST_F(SurveyTest, FeaturesLinksAndDeclaredClaims) {
  for (const char* f : {"cart/a.ts", "cart/b.ts", "cart/c.ts"}) {
    write(f, "import t from '../till/pay'\n");
  }
  write("till/pay.ts", "export async function pay() { await fetch('/pay') }\n");
  write("till/drawer.ts");
  write("till/receipt.ts");
  write("till/mine.ts");
  write("till/kid.ts");
  Doc stored{.features = {{.id = "mine",
                           .name = "Mine",
                           .source = "declared",
                           .members = {"till/mine.ts"},
                           .children = {{.id = "kid", .members = {"till/kid.ts"}}}}}};
  Merged m = Survey(base::Context::background(), root_, {}, stored);
  ASSERT_EQ(m.doc.features.size(), 3u);
  EXPECT_EQ(m.doc.features[0], stored.features[0]);
  EXPECT_EQ(
      m.doc.features[1],
      (Feature{.id = "till",
               .name = "till",
               .source = "inferred",
               .outward = {"fetch"},
               .members = {"till/drawer.ts", "till/kid.ts", "till/pay.ts", "till/receipt.ts"}}));
  EXPECT_EQ(m.doc.features[2].id, "cart");
  EXPECT_EQ(m.doc.links,
            (std::vector<Link>{{.from = "cart", .to = "till", .kind = "imports", .weight = 3}}));
  ASSERT_EQ(m.drift.size(), 2u);
  EXPECT_TRUE(m.drift[0].isNew);
  EXPECT_EQ(m.doc.version, 1);
}

TEST_F(SurveyTest, NothingGatheredKeepsDeclaredFeaturesOnly) {
  write("README", "no code here");
  Feature declared{.id = "d", .name = "D", .source = "declared", .members = {"x.go"}};
  Doc stored{
      .version = 1,
      .generated = "2026-01-01T00:00:00Z",
      .features = {{.id = "i", .name = "I", .source = "inferred", .members = {"y.go"}}, declared},
      .links = {{.from = "d", .to = "i", .kind = "imports", .weight = 1}}};
  Merged m = Survey(base::Context::background(), root_, {}, stored);
  EXPECT_EQ(m.doc, (Doc{.version = 1, .features = {declared}}));
  EXPECT_TRUE(m.drift.empty());
  EXPECT_EQ(Survey(base::Context::background(), root_ + "/missing", {}, Doc{}).doc,
            (Doc{.version = 1}));
}

}  // namespace
}  // namespace runner::features
