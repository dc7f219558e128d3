#include "runner/internal/companion/memory_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "runner/internal/memory/service.h"
#include "runner/internal/memory/store.h"
#include "tests/support/tempdir.h"

namespace runner::companion {
namespace {

struct CompanionMemory : ::testing::Test {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/deep/.vemora/memory.jsonl";
  std::shared_ptr<FileMemory> store = *OpenFileMemory(path);

  MemoryEntry append(std::string kind, std::string fact) {
    MemoryEntry e;
    e.Kind = std::move(kind);
    e.Fact = std::move(fact);
    e.Source = "app";
    e.OrgTag = "org";
    e.ID = "mine";
    auto stored = store->Append(e);
    EXPECT_TRUE(stored) << stored.error().message();
    return *stored;
  }
};

TEST_F(CompanionMemory, AppendsNewIdsAndListsNewestFirst) {
  auto none = store->List({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  MemoryEntry a = append("fact", " spaced ");
  MemoryEntry b = append("fact", " spaced ");
  EXPECT_NE(a.ID, b.ID);
  EXPECT_TRUE(a.ID.starts_with("mem-"));
  EXPECT_EQ(a.ID.size(), 28u);
  auto all = store->List({});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, b.ID);
  EXPECT_EQ((*all)[0].Fact, " spaced ");
  EXPECT_EQ((*all)[0].OrgTag, "org");
  EXPECT_EQ((*all)[0].LearnedAt, b.LearnedAt);
  EXPECT_EQ(base::fs::stat(path)->mode & 0777, 0600u);
  EXPECT_EQ(base::fs::stat(base::fs::dirName(path))->mode & 0777, 0700u);
}

TEST_F(CompanionMemory, FiltersByKindTimeAndLimit) {
  MemoryEntry first = append("fact", "one");
  append("note", "two");
  append("fact", "three");
  MemoryQuery q;
  q.Kind = "fact";
  EXPECT_EQ(store->List(q)->size(), 2u);
  q.Kind = "";
  q.From = first.LearnedAt;
  EXPECT_EQ(store->List(q)->size(), 3u);
  q.From = first.LearnedAt + std::chrono::nanoseconds(1);
  auto later = store->List(q);
  ASSERT_TRUE(later);
  for (const auto& e : *later) EXPECT_NE(e.ID, first.ID);
  q = {};
  q.Limit = 1;
  auto one = store->List(q);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Fact, "three");
}

TEST_F(CompanionMemory, SkipsOverlongAndUnreadableLinesAndReadsOn) {
  append("fact", "before");
  {
    std::ofstream out(path, std::ios::app);
    out << R"({"fact":")" << std::string(kMaxMemoryLine, 'x') << "\"}\n";
    out << "not json\n"
        << R"({"fact":"bad time","learnedAt":"yesterday"})"
        << "\n";
    out << R"({"fact":"no time","learnedAt":""})"
        << "\n";
  }
  append("fact", "after");
  auto all = store->List({});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Fact, "after");
  EXPECT_EQ((*all)[1].Fact, "before");
}

TEST_F(CompanionMemory, ReadsTheAssistantsLinesAndTheAssistantReadsItsLines) {
  auto assistant = *memory::OpenFile(path);
  memory::Service svc(assistant, nullptr,
                      [] { return base::SysTime(std::chrono::seconds(1'700'000'000)); });
  memory::Entry fact;
  fact.Text = "uses sqlite";
  auto remembered = svc.Remember(fact);
  ASSERT_TRUE(remembered);
  append("episode", "from the app");
  append("whatever", "odd kind");

  auto listed = store->List({});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  const MemoryEntry& mine = (*listed)[2];
  EXPECT_EQ(mine.ID, remembered->ID);
  EXPECT_EQ(mine.ID.size(), 16u);
  EXPECT_EQ(mine.OrgTag, "");
  EXPECT_EQ(mine.Kind, "fact");
  EXPECT_EQ(mine.Fact, "uses sqlite");
  EXPECT_EQ(mine.LearnedAt, base::SysTime(std::chrono::seconds(1'700'000'000)));

  auto back = assistant->List(0);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].Kind, "episode");
  EXPECT_EQ((*back)[1].ID, (*listed)[1].ID);
  EXPECT_EQ((*back)[2].Kind, "fact");
  EXPECT_DOUBLE_EQ((*back)[2].Salience, 0.7);
  EXPECT_EQ((*back)[2].ID, (*listed)[0].ID);
}

TEST(CompanionMemoryPath, UnderHome) {
  auto p = DefaultMemoryPath("/home/someone");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/home/someone/.vemora/memory.jsonl");
  EXPECT_FALSE(DefaultMemoryPath(""));
}

}  // namespace
}  // namespace runner::companion
