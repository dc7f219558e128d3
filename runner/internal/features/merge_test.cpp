#include "runner/internal/features/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::features {
namespace {

using Paths = std::vector<std::string>;

Feature feature(std::string id, Paths members, std::string source = "inferred",
                std::vector<Feature> children = {}) {
  return Feature{.id = id,
                 .name = id + " name",
                 .source = std::move(source),
                 .members = std::move(members),
                 .children = std::move(children)};
}

TEST(MergeTest, FirstSurveyIsAllNew) {
  Doc fresh{.version = 1,
            .generated = "now",
            .features = {feature("b", {"b1", "b2"}), feature("a", {"a1"})},
            .links = {{.from = "a", .to = "b", .kind = "imports", .weight = 1}}};
  Doc stored{.version = 3, .generated = "then", .links = {{.from = "x", .to = "y"}}};
  Merged m = Merge(stored, fresh);
  EXPECT_EQ(m.doc, fresh);
  EXPECT_EQ(m.drift, (std::vector<Drift>{
                         {.feature = "a", .name = "a name", .added = {"a1"}, .isNew = true},
                         {.feature = "b", .name = "b name", .added = {"b1", "b2"}, .isNew = true},
                     }));
}

TEST(MergeTest, OverlapThreshold) {
  struct Case {
    Paths fresh;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c", "d"}, true},        // 2 of 4: 0.5
      {{"a", "b", "c", "d", "e"}, false},  // 2 of 5: 0.4
  };
  for (const auto& c : cases) {
    Doc stored{.features = {feature("old", {"a", "b"})}};
    Doc fresh{.features = {feature("new", c.fresh)}};
    Merged m = Merge(stored, fresh);
    ASSERT_EQ(m.doc.features.size(), 1u);
    EXPECT_EQ(m.doc.features[0].id, c.matches ? "old" : "new");
    EXPECT_EQ(m.doc.features[0].members, c.fresh);
    if (c.matches) {
      EXPECT_EQ(m.drift,
                (std::vector<Drift>{{.feature = "old", .name = "old name", .added = {"c", "d"}}}));
    } else {
      EXPECT_EQ(m.drift,
                (std::vector<Drift>{
                    {.feature = "new", .name = "new name", .added = c.fresh, .isNew = true},
                    {.feature = "old", .name = "old name", .removed = {"a", "b"}, .gone = true},
                }));
    }
  }
  EXPECT_EQ(overlap({}, {"a"}), 0);
  EXPECT_EQ(overlap({"a", "b"}, {"b", "c"}), 1.0 / 3.0);
}

TEST(MergeTest, DescribedFeatureKeepsItsIdentity) {
  Feature described{.id = "pay",
                    .name = "Payments",
                    .does = "takes money",
                    .source = "described",
                    .outward = {"old"},
                    .members = {"p1", "p2"}};
  Feature fresh = feature("p", {"p1", "p2"});
  fresh.outward = {"net/http"};
  Merged m = Merge(Doc{.features = {described}}, Doc{.features = {fresh}});
  ASSERT_EQ(m.doc.features.size(), 1u);
  EXPECT_EQ(m.doc.features[0], (Feature{.id = "pay",
                                        .name = "Payments",
                                        .does = "takes money",
                                        .source = "described",
                                        .outward = {"net/http"},
                                        .members = {"p1", "p2"}}));
  EXPECT_TRUE(m.drift.empty());
}

TEST(MergeTest, TiesGoToTheEarlierFreshFeature) {
  Doc stored{.features = {feature("s", {"a", "b"})}};
  Doc fresh{.features = {feature("f1", {"a", "b", "c", "d"}), feature("f2", {"a", "b", "e", "f"})}};
  EXPECT_EQ(match(stored.features, fresh.features), (std::vector<int>{0, -1}));
  // The stronger overlap is served first, whatever the order.
  Doc stronger{.features = {feature("f1", {"a", "b", "c", "d"}), feature("f2", {"a", "b", "c"})}};
  EXPECT_EQ(match(stored.features, stronger.features), (std::vector<int>{-1, 0}));
  // Equal scores against two stored features: the lower stored index.
  Doc twoStored{.features = {feature("s1", {"a", "b"}), feature("s2", {"a", "b"})}};
  EXPECT_EQ(match(twoStored.features, Doc{.features = {feature("f", {"a", "b"})}}.features),
            (std::vector<int>{0}));
}

TEST(MergeTest, DeclaredFeaturesStayAndKeepTheirPaths) {
  Feature declared = feature("mine", {"d1", "d2"}, "declared");
  declared.children = {feature("kid", {"k"})};
  Doc stored{.features = {feature("old", {"o1"}), declared}};
  Doc fresh{.features = {feature("only-declared", {"d1", "d2"}), feature("mixed", {"d1", "x"}),
                         feature("mine", {"o1"})}};
  Merged m = Merge(stored, fresh);
  ASSERT_EQ(m.doc.features.size(), 3u);
  EXPECT_EQ(m.doc.features[0], declared);
  EXPECT_EQ(m.doc.features[1].members, Paths{"x"});
  // A fresh feature named like a declared one takes the identity of the stored one it matches.
  EXPECT_EQ(m.doc.features[2].id, "old");
  for (const auto& d : m.drift) EXPECT_NE(d.feature, "mine");
  EXPECT_EQ(m.drift,
            (std::vector<Drift>{
                {.feature = "mixed", .name = "mixed name", .added = {"x"}, .isNew = true}}));
}

TEST(MergeTest, DriftOrderPutsFreshBeforeGoneOfOneId) {
  Doc stored{.features = {feature("b", {"b1"}), feature("a", {"a1"})}};
  Doc fresh{.features = {feature("c", {"c1"}), feature("b", {"x1"})}};
  Merged m = Merge(stored, fresh);
  EXPECT_EQ(m.drift, (std::vector<Drift>{
                         {.feature = "a", .name = "a name", .removed = {"a1"}, .gone = true},
                         {.feature = "b", .name = "b name", .added = {"x1"}, .isNew = true},
                         {.feature = "b", .name = "b name", .removed = {"b1"}, .gone = true},
                         {.feature = "c", .name = "c name", .added = {"c1"}, .isNew = true},
                     }));
}

TEST(MergeTest, ChildrenCarryIdentitiesWithoutDrift) {
  Feature storedKid = feature("kid-old", {"k1", "k2"});
  storedKid.name = "Old kid";
  storedKid.source = "described";
  Doc stored{.features = {feature("top", {"k1", "k2", "g1", "z1"}, "inferred",
                                  {storedKid, feature("gone-kid", {"g1"})})}};
  Doc fresh{
      .features = {feature("t", {"k1", "k2", "g1", "z1"}, "inferred",
                           {feature("kid-new", {"k1", "k2", "k3"}), feature("other", {"z1"})})}};
  Merged m = Merge(stored, fresh);
  ASSERT_EQ(m.doc.features.size(), 1u);
  const auto& kids = m.doc.features[0].children;
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].id, "kid-old");
  EXPECT_EQ(kids[0].name, "Old kid");
  EXPECT_EQ(kids[0].source, "described");
  EXPECT_EQ(kids[0].members, (Paths{"k1", "k2", "k3"}));
  EXPECT_EQ(kids[1], feature("other", {"z1"}));
  EXPECT_TRUE(m.drift.empty());
}

TEST(MergeTest, DiffSorts) {
  auto [added, removed] = diff({"c", "a", "b"}, {"d", "b", "e"});
  EXPECT_EQ(added, (Paths{"d", "e"}));
  EXPECT_EQ(removed, (Paths{"a", "c"}));
}

// A survey saved after a person changed the map meanwhile: what they declared since is kept, what
// they handed back stays handed back, and the surveyed rest gives up the declared paths.
TEST(MergeTest, KeepDeclaredTakesTheStoredDeclarationsOfNow) {
  Feature kept = feature("kept", {"k1"}, "declared");
  Feature handedBack = feature("back", {"b1", "b2"}, "declared");
  Doc surveyed{.version = 1,
               .generated = "surveyed",
               .features = {kept, handedBack,
                            feature("web", {"w1", "w2", "n1"}, "described",
                                    {feature("web-api", {"n1"}), feature("web-ui", {"w2"})}),
                            feature("gone", {"n2"}), feature("clash", {"c1"})},
               .links = {{.from = "web", .to = "gone", .kind = "imports", .weight = 1},
                         {.from = "web", .to = "back", .kind = "changes", .weight = 0.5}}};
  Feature kept2 = kept;
  kept2.does = "edited meanwhile";
  Feature added = feature("new", {"n1", "n2"}, "declared");
  Feature clash = feature("clash", {"c9"}, "declared");
  Doc current{.version = 1,
              .generated = "current",
              .features = {feature("web", {"w1"}), added, kept2, clash,
                           feature("back", {"b1", "b2"}, "inferred")}};

  Doc got = keepDeclared(surveyed, current);
  Feature web = surveyed.features[2];
  web.members = {"w1", "w2"};
  web.children = {feature("web-ui", {"w2"})};
  Feature back = handedBack;
  back.source = "inferred";
  Doc want{.version = 1,
           .generated = "surveyed",
           .features = {added, kept2, clash, back, web},
           .links = {{.from = "web", .to = "back", .kind = "changes", .weight = 0.5}}};
  EXPECT_EQ(got, want);

  // Nothing declared on either side: the survey stands as it is.
  Doc plain{.version = 1, .features = {feature("a", {"a1"})}};
  EXPECT_EQ(keepDeclared(plain, Doc{.version = 1, .noFeatureList = true}), plain);
}

}  // namespace
}  // namespace runner::features
