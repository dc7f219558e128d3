#include "runner/internal/features/doc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "tests/support/atomic_leftovers.h"
#include "tests/support/tempdir.h"

namespace runner::features {
namespace {

class DocFileTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path() + "/repo"; }

  void writeFile(std::string_view data) {
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/.vemora"));
    ASSERT_TRUE(base::fs::writeFileAtomic(docPath(root_), data, 0644));
  }
  std::string readFile() { return base::fs::readFile(docPath(root_)).value_or("<none>"); }

  testsupport::TempDir tmp_{"vemora-features"};
  std::string root_;
};

TEST_F(DocFileTest, MissingFileIsVersionOneWithNoListAndSavesMinimalFile) {
  auto d = Load(root_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->version, 1);
  EXPECT_TRUE(d->features.empty());
  EXPECT_EQ(base::json::encode(toJSON(*d)), R"({"version":1,"features":null})");

  ASSERT_TRUE(Save(root_, *d));
  EXPECT_EQ(readFile(), "version: 1\nfeatures: []\n");
  auto again = Load(root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(base::json::encode(toJSON(*again)), R"({"version":1,"features":[]})");

  struct stat st {};
  ASSERT_EQ(::stat(docPath(root_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(testsupport::tempsBeside(docPath(root_)).empty());
}

TEST_F(DocFileTest, VersionsReadAndWrite) {
  struct Case {
    std::string file;
    int64_t loaded;
    std::string saved;
  };
  const std::vector<Case> cases = {
      {"features: []\n", 1, "version: 1\nfeatures: []\n"},
      {"version: 0\nfeatures: []\n", 1, "version: 1\nfeatures: []\n"},
      {"version: 2\nfeatures: []\n", 2, "version: 2\nfeatures: []\n"},
      {"", 1, "version: 1\nfeatures: []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeFile(c.file);
    auto d = Load(root_);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->version, c.loaded);
    ASSERT_TRUE(Save(root_, *d));
    EXPECT_EQ(readFile(), c.saved);
  }
  // Save alone turns 0 into 1.
  ASSERT_TRUE(Save(root_, Doc{}));
  EXPECT_EQ(readFile(), "version: 1\nfeatures: []\n");
}

TEST_F(DocFileTest, FullLayoutRoundTrips) {
  Doc d{
      .version = 1,
      .generated = "2026-03-04T05:06:07+01:00",
      .features = {{.id = "billing",
                    .name = "1",
                    .does = "true",
                    .source = "described",
                    .outward = {"net/http"},
                    .members = {"billing/a.go", "billing/b.go"},
                    .children = {{.id = "billing-invoice",
                                  .name = "invoice",
                                  .source = "inferred",
                                  .members = {"billing/a.go"}}}},
                   {.id = "auth", .name = "auth", .source = "declared"}},
      .links = {{.from = "auth", .to = "billing", .kind = "imports", .weight = 1},
                {.from = "billing", .to = "auth", .kind = "changes", .weight = 0.6}},
  };
  ASSERT_TRUE(Save(root_, d));
  EXPECT_EQ(readFile(),
            "version: 1\n"
            "generated: \"2026-03-04T05:06:07+01:00\"\n"
            "features:\n"
            "    - id: billing\n"
            "      name: \"1\"\n"
            "      does: \"true\"\n"
            "      source: described\n"
            "      outward:\n"
            "          - net/http\n"
            "      members:\n"
            "          - billing/a.go\n"
            "          - billing/b.go\n"
            "      children:\n"
            "          - id: billing-invoice\n"
            "            name: invoice\n"
            "            source: inferred\n"
            "            members:\n"
            "                - billing/a.go\n"
            "    - id: auth\n"
            "      name: auth\n"
            "      source: declared\n"
            "      members: []\n"
            "links:\n"
            "    - from: auth\n"
            "      to: billing\n"
            "      kind: imports\n"
            "      weight: 1\n"
            "    - from: billing\n"
            "      to: auth\n"
            "      kind: changes\n"
            "      weight: 0.6\n");
  auto back = Load(root_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(base::json::encode(toJSON(back->links[0])),
            R"({"from":"auth","to":"billing","kind":"imports","weight":1})");
}

TEST_F(DocFileTest, ReadingIgnoresUnknownKeysAndRefusesBadShapes) {
  writeFile(
      "version: 1\nextra: {a: 1}\nfeatures:\n  - id: 7\n    name: x\n    colour: red\n"
      "    members: [a]\n");
  auto d = Load(root_);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->features.size(), 1u);
  EXPECT_EQ(d->features[0].id, "7");
  EXPECT_EQ(d->features[0].members, std::vector<std::string>{"a"});

  for (std::string bad :
       {"features: {a: 1}\n", "version: x\n", "features: [\n", "links:\n  - weight: heavy\n"}) {
    SCOPED_TRACE(bad);
    writeFile(bad);
    EXPECT_FALSE(Load(root_));
  }
}

// A writer killed at any point, before its rename included, leaves the old file or the new one.
TEST_F(DocFileTest, KilledWriterLeavesAReadableFile) {
  Doc a{.features = {{.id = "a", .name = "a", .source = "declared", .members = {"a"}}}};
  Doc b{.features = {{.id = "b",
                      .name = "b",
                      .does = std::string(8192, 'x'),
                      .source = "declared",
                      .members = {"b"}}}};
  ASSERT_TRUE(Save(root_, a));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)Save(root_, i % 2 == 0 ? b : a);
    }
    for (int i = 0; i < 1000 && readFile().find("id: b") == std::string::npos; ++i) ::usleep(1000);
    ::usleep(static_cast<useconds_t>(round * 300));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    auto d = Load(root_);
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->features.size(), 1u);
    EXPECT_TRUE(d->features[0].id == "a" || d->features[0].id == "b");
  }
}

// The map is read and written only beneath the project: a link out of it, as the folder or the
// file, is refused and what lies outside stays as it was; a link that stays inside is followed.
TEST_F(DocFileTest, LinksOutOfTheProjectAreRefused) {
  const std::string outside = tmp_.path() + "/outside";
  const std::string stored = "version: 7\nfeatures: []\n";
  struct Case {
    std::string name;
    std::string linkAt;  // beneath the root
    std::string target;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"folder out", ".vemora", outside, true},
      {"file out", ".vemora/features.yaml", outside + "/features.yaml", true},
      {"file in", ".vemora/features.yaml", "kept.yaml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::removeAll(root_));
    ASSERT_TRUE(base::fs::removeAll(outside));
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/.vemora"));
    ASSERT_TRUE(base::fs::makeDirAll(outside));
    ASSERT_TRUE(base::fs::writeFileAtomic(outside + "/features.yaml", stored, 0644));
    ASSERT_TRUE(base::fs::writeFileAtomic(root_ + "/.vemora/kept.yaml", stored, 0644));
    const std::string at = root_ + "/" + c.linkAt;
    if (c.linkAt == ".vemora") {
      ASSERT_TRUE(base::fs::removeAll(at));
    }
    ASSERT_EQ(::symlink(c.target.c_str(), at.c_str()), 0);

    auto d = Load(root_);
    auto saved = Save(root_, Doc{.version = 2});
    if (c.refused) {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().is(base::fs::kOutside)) << d.error().message();
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().is(base::fs::kOutside)) << saved.error().message();
      EXPECT_EQ(base::fs::readFile(outside + "/features.yaml").value_or(""), stored);
      EXPECT_EQ(base::fs::readDir(outside).value_or(std::vector<base::fs::DirEntry>{}).size(), 1u);
    } else {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->version, 7);
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(base::fs::readFile(root_ + "/.vemora/kept.yaml").value_or(""),
                "version: 2\nfeatures: []\n");
    }
  }
}

TEST_F(DocFileTest, OversizedFileIsRefusedWithItsPath) {
  std::string big = "version: 1\nfeatures: []\n# ";
  big.resize(kMaxDocSize + 1, 'x');
  writeFile(big);
  auto d = Load(root_);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(base::fs::kTooLarge));
  EXPECT_NE(d.error().message().find(docPath(root_)), std::string::npos) << d.error().message();

  big.resize(kMaxDocSize);
  writeFile(big);
  EXPECT_TRUE(Load(root_)) << "a file of exactly the limit is read";
}

Feature inferred(std::string id, std::vector<std::string> members,
                 std::vector<Feature> children = {}) {
  return Feature{.id = id,
                 .name = id,
                 .does = id + " things",
                 .source = std::string(kInferred),
                 .members = std::move(members),
                 .children = std::move(children)};
}

TEST(DeclareTest, TakesPathsFromThreeInferredFeatures) {
  Doc d{.version = 1,
        .generated = "t",
        .features = {inferred("a", {"a1", "a2"}), inferred("x", {"x1", "x2"}),
                     inferred("b", {"b1"}, {inferred("b-kid", {"b1"})}), inferred("c", {"c1"})},
        .links = {{.from = "a", .to = "b", .kind = "imports", .weight = 1},
                  {.from = "a", .to = "x", .kind = "imports", .weight = 2},
                  {.from = "c", .to = "x", .kind = "changes", .weight = 3}}};
  auto out = Declare(d, Feature{.id = "x", .name = "Ex", .members = {"a1", "b1", "c1", "x1"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->version, 1);
  EXPECT_EQ(out->generated, "t");
  ASSERT_EQ(out->features.size(), 2u);
  EXPECT_EQ(out->features[0], inferred("a", {"a2"}));
  EXPECT_EQ(
      out->features[1],
      (Feature{
          .id = "x", .name = "Ex", .source = "declared", .members = {"a1", "b1", "c1", "x1"}}));
  EXPECT_EQ(out->links,
            (std::vector<Link>{{.from = "a", .to = "x", .kind = "imports", .weight = 2}}));
}

TEST(DeclareTest, NoMembersKeepsTheOldOnes) {
  Doc d{.features = {inferred("a", {"a1", "a2"})}};
  struct Case {
    std::string does;
    std::string want;
  };
  for (const Case& c : {Case{"", "a things"}, Case{"new words", "new words"}}) {
    auto out = Declare(d, Feature{.id = "a", .name = "Billing", .does = c.does});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->features.size(), 1u);
    EXPECT_EQ(out->features[0], (Feature{.id = "a",
                                         .name = "Billing",
                                         .does = c.want,
                                         .source = "declared",
                                         .members = {"a1", "a2"}}));
  }
  // Given members take nothing over, not even the description.
  auto out = Declare(d, Feature{.id = "a", .name = "A", .members = {"a1"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->features[0].does, "");
}

TEST(DeclareTest, Refusals) {
  Doc d{.features = {inferred("a", {"a1"}, {inferred("kid", {"a1"})})}};
  struct Case {
    Feature f;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Feature{.name = "n", .members = {"m"}}, "a feature needs an id"},
      {Feature{.id = "z"}, "a feature needs a name a person would say"},
      {Feature{.id = "x\"y", .name = " "}, R"(feature "x\"y" is new, so it needs members)"},
      {Feature{.id = "kid", .name = "Kid"}, R"(feature "kid" is new, so it needs members)"},
  };
  for (const auto& c : cases) {
    auto out = Declare(d, c.f);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_TRUE(base::isInputErr(out.error()));
  }
}

TEST(DeclareTest, MembersSortedOnceAndChildIdCountsAsNew) {
  Doc d{.features = {inferred("a", {"a1", "b"}, {inferred("kid", {"b"}), inferred("k2", {"a1"})})}};
  auto out = Declare(d, Feature{.id = "kid", .name = "Kid", .members = {"c", "a", "c", "b"}});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->features.size(), 2u);
  EXPECT_EQ(out->features[0], inferred("a", {"a1"}, {inferred("k2", {"a1"})}));
  EXPECT_EQ(out->features[1].id, "kid");
  EXPECT_EQ(out->features[1].members, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(UndeclareTest, OnlyDeclaredTopLevelFeaturesTurn) {
  Feature declared{.id = "a", .name = "A", .source = "declared", .members = {"a1"}};
  Feature childDeclared{.id = "c", .name = "C", .source = "declared", .members = {"b1"}};
  Doc d{.version = 1,
        .features = {declared,
                     inferred("b", {"b1"}, {childDeclared}),
                     {.id = "d", .name = "D", .source = "described", .members = {"d1"}}}};
  Doc out = Undeclare(d, "a");
  Feature turned = declared;
  turned.source = "inferred";
  EXPECT_EQ(out.features[0], turned);
  EXPECT_EQ(out.features[1], d.features[1]);
  for (std::string id : {"b", "c", "d", "none"}) EXPECT_EQ(Undeclare(d, id), d) << id;
}

TEST(DocJSONTest, LeftOutFields) {
  EXPECT_EQ(base::json::encode(toJSON(Drift{.feature = "a", .name = "A"})),
            R"({"feature":"a","name":"A"})");
  EXPECT_EQ(base::json::encode(toJSON(Drift{.feature = "a",
                                            .name = "A",
                                            .added = {"x"},
                                            .removed = {"y"},
                                            .isNew = true,
                                            .gone = true})),
            R"({"feature":"a","name":"A","added":["x"],"removed":["y"],"new":true,"gone":true})");
  EXPECT_EQ(base::json::encode(toJSON(Feature{.id = "a", .name = "A", .source = "inferred"})),
            R"({"id":"a","name":"A","source":"inferred","members":[]})");
}

}  // namespace
}  // namespace runner::features
