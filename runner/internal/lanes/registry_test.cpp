#include "runner/internal/lanes/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/tempdir.h"

namespace runner::lanes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Config threeDrivers() {
  auto c = ParseConfig(R"({"name":"desk","lanes":[
    {"id":"gate","effects":["human.approval"],"classes":["prod"],"driver":"human","who":"ana"},
    {"id":"lint","effects":["proc.exec"],"driver":"command","command":["true"]},
    {"id":"cloud","effects":["llm.infer"],"egress":true,"where":"a shared service",
     "driver":"openai-http","endpoint":"https://llm.example/v1","model":"m","apiKeyEnv":"MY_KEY"}
  ]})");
  if (!c) throw std::runtime_error(c.error().message());
  return *c;
}

TEST(Registry, OneRowOfEachDriver) {
  auto r = Build(threeDrivers(), [](std::string_view) { return std::string(); });
  ASSERT_TRUE(r) << r.error().message();
  auto offers = (*r)->Offers();
  ASSERT_EQ(offers.size(), 3u);
  EXPECT_EQ(offers[0].ID, "gate");
  EXPECT_EQ(offers[1].ID, "lint");
  EXPECT_EQ(offers[2].ID, "cloud");
  EXPECT_TRUE(offers[2].Egress);
  EXPECT_EQ((*r)->Name(), "desk");
  EXPECT_EQ((*r)->Preference().Prefer, "local");
  EXPECT_FALSE((*r)->Preference().DenyEgress);
  ASSERT_EQ((*r)->HumanQueues().size(), 1u);
  EXPECT_TRUE((*r)->HumanQueues().contains("gate"));

  // A caller's copy does not reach the registry.
  offers[0].ID = "changed";
  EXPECT_EQ((*r)->Offers()[0].ID, "gate");
}

TEST(Registry, MapsAGraphOverItsOffers) {
  auto r = Build(threeDrivers(), [](std::string_view) { return std::string(); });
  ASSERT_TRUE(r);
  core::model::BlockGraph g;
  g.Blocks = std::vector<core::model::BlockDef>(2);
  (*g.Blocks)[0].ID = "ship";
  (*g.Blocks)[0].Capabilities.resize(1);
  (*g.Blocks)[0].Capabilities[0].Effect = "human.approval";
  (*g.Blocks)[0].Capabilities[0].Scope = "class:prod";
  (*g.Blocks)[1].ID = "think";
  (*g.Blocks)[1].Capabilities.resize(1);
  (*g.Blocks)[1].Capabilities[0].Effect = "llm.infer";
  auto ex = (*r)->Map(g);
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].Status, "local");
  EXPECT_EQ(ex[0].Placements[0].Lane, "gate");
  EXPECT_EQ(ex[1].Status, "leaves");
  EXPECT_THAT(ex[1].Where, ElementsAre("a shared service"));
}

TEST(Registry, TwoViolationsEachOnItsOwnLine) {
  auto c = threeDrivers();
  c.prefer = "fastest";
  c.lanes[1].id = "";
  auto r = Build(c);
  ASSERT_FALSE(r);
  auto text = r.error().message();
  EXPECT_TRUE(text.starts_with("lane config violates its laws:\n  unknown prefer \"fastest\""))
      << text;
  EXPECT_THAT(text, HasSubstr("\n  lanes[1]: lane id is required"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(Validate(c).size()));
}

TEST(Registry, HumanQueuesGetTheirStoresAndReportTheirFailures) {
  testsupport::TempDir dir;
  std::ofstream(dir / "gate.json") << "broken";
  std::vector<std::string> asked, failures;
  auto r = BuildWith(
      threeDrivers(), {}, {},
      [&](std::string_view id) -> std::shared_ptr<QueueStore> {
        asked.emplace_back(id);
        return NewFileQueueStore(dir / (std::string(id) + ".json"));
      },
      [&](const base::Error& e) { failures.push_back(e.message()); });
  ASSERT_TRUE(r);
  EXPECT_THAT(asked, ElementsAre("gate"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("is unreadable"));
}

TEST(FileStores, LanesWhoseNamesFoldAlikeKeepFilesOfTheirOwn) {
  testsupport::TempDir dir;
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  auto storeFor = FileStores(dir.path(), log);
  auto a = storeFor("a.b");
  auto b = storeFor("a-b");
  auto c = storeFor("a/b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(a->Save(QueueState{1, {}}));
  ASSERT_TRUE(b->Save(QueueState{2, {}}));
  ASSERT_TRUE(c->Save(QueueState{3, {}}));
  EXPECT_EQ(a->Load()->next, 1);
  EXPECT_EQ(b->Load()->next, 2);
  EXPECT_EQ(c->Load()->next, 3);
  // The same lane asked for twice is still one file.
  EXPECT_EQ(storeFor("a.b"), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("lane \"a.b\" would share"));
  EXPECT_EQ(FileStores("", log)("other"), nullptr);
  EXPECT_EQ(lines.back(), "approvals stay in memory: $HOME is not defined");
}

}  // namespace
}  // namespace runner::lanes
