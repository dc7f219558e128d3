#include "runner/internal/decisions/decisions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "runner/internal/journal/store.h"
#include "tests/support/link_swap.h"
#include "tests/support/tempdir.h"

namespace runner::decisions {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Decision decision(std::string title, std::string journalId = "") {
  Decision d;
  d.JournalID = std::move(journalId);
  d.At = "2026-03-01T10:00:00Z";
  d.Title = std::move(title);
  d.Paths = {"src/index.cpp"};
  d.Why = " fast enough \n";
  d.Alternatives = "a server";
  return d;
}

struct DecisionsTest : ::testing::Test {
  testsupport::TempDir dir;
  std::string project = dir.path() + "/app";
  std::string records = Dir(project);
};

TEST(DecisionSlug, Table) {
  struct Case {
    std::string title, slug;
  };
  const std::string seventy(70, 'a');
  const Case cases[] = {
      {"Кэш в SQLite: почему — да", "kesh-v-sqlite-pochemu-da"},
      {"Объём", "obem"},
      {" ?!… — ", "decision"},
      {"Use SQLite for the index", "use-sqlite-for-the-index"},
      {seventy, std::string(56, 'a')},
      {"alpha beta gamma delta epsilon zeta eta theta iota kappa lambda",
       "alpha-beta-gamma-delta-epsilon-zeta-eta-theta-iota-kappa"},
      {"a\xff"
       "b",
       "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.title), c.slug) << c.title;
  EXPECT_EQ(FileName(7, "Use SQLite"), "0007-use-sqlite.md");
  EXPECT_EQ(FileName(10000, "x"), "10000-x.md");
}

TEST_F(DecisionsTest, RecordFileRoundTrip) {
  ASSERT_TRUE(base::fs::makeDirAll(records));
  Decision d = decision("Use SQLite", "j1");
  d.ID = "0007";
  d.Role = "lead";
  std::string path = records + "/r.md";
  ASSERT_TRUE(WriteFile(path, d));
  EXPECT_EQ(readAll(path),
            "---\nid: \"0007\"\njournalId: j1\nat: \"2026-03-01T10:00:00Z\"\ntitle: Use SQLite\n"
            "paths:\n    - src/index.cpp\nrole: lead\n---\n\n## Почему так\n\nfast enough\n\n"
            "## Что отвергли\n\na server\n");
  EXPECT_EQ(base::fs::stat(path)->mode & 0777, 0644u);
  auto back = ReadFile(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ID, "0007");
  EXPECT_EQ(back->Paths, std::vector<std::string>{"src/index.cpp"});
  EXPECT_EQ(back->Why, "fast enough");
  EXPECT_EQ(back->Risks, "");
  d.Risks = "a file lock";
  ASSERT_TRUE(WriteFile(path, d));
  EXPECT_TRUE(readAll(path).ends_with("a server\n\n## Чем платим\n\na file lock\n"));
  EXPECT_EQ(ReadFile(path)->Risks, "a file lock");
}

TEST_F(DecisionsTest, ReadRefusesWhatIsNoRecord) {
  ASSERT_TRUE(base::fs::makeDirAll(records));
  struct Case {
    std::string text, err;
  };
  const std::string p = records + "/x.md";
  const Case cases[] = {
      {"# Read me\n", p + ": no front matter"},
      {"---\nid: 1\n", p + ": front matter is not closed"},
      {"---\nid: 1\n---\n\n## Почему так\n\nx\n",
       p + ": no \"## Что отвергли\" section — that is a diff retold, not a decision"},
  };
  for (const auto& c : cases) {
    std::ofstream(p) << c.text;
    auto d = ReadFile(p);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.err);
  }
  std::ofstream(p) << "---\nid: [1\n---\n\n## Что отвергли\n\nx\n";
  EXPECT_FALSE(ReadFile(p));
}

TEST_F(DecisionsTest, NumbersAndIndex) {
  auto first = Promote(project, decision("Use SQLite"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, records + "/0001-use-sqlite.md");
  // A reservation whose write died keeps its number.
  std::ofstream(records + "/0007.num");
  auto next = Promote(project, decision("Second"));
  ASSERT_TRUE(next);
  EXPECT_EQ(base::fs::baseName(*next), "0008-second.md");
  EXPECT_EQ(readAll(records + "/index.json"),
            "[\n  {\n    \"id\": \"0001\",\n    \"title\": \"Use SQLite\",\n    \"paths\": [\n"
            "      \"src/index.cpp\"\n    ],\n    \"at\": \"2026-03-01T10:00:00Z\",\n"
            "    \"file\": \"0001-use-sqlite.md\"\n  },\n  {\n    \"id\": \"0008\",\n"
            "    \"title\": \"Second\",\n    \"paths\": [\n      \"src/index.cpp\"\n    ],\n"
            "    \"at\": \"2026-03-01T10:00:00Z\",\n    \"file\": \"0008-second.md\"\n  }\n]\n");
  EXPECT_FALSE(base::fs::stat(records + "/0008.tmp"));
  EXPECT_TRUE(base::fs::stat(records + "/0008.num"));
  std::ofstream(records + "/10000.num");
  EXPECT_EQ(*nextNumber(project), 10001);
  auto big = Promote(project, decision("Big"));
  ASSERT_TRUE(big);
  EXPECT_EQ(base::fs::baseName(*big), "10001-big.md");
}

TEST_F(DecisionsTest, PromoteRefusesAndRepeats) {
  Decision none = decision("x");
  none.Alternatives = "  ";
  EXPECT_EQ(Promote(project, none).error().message(),
            "decision without a rejected alternative is a diff retold");
  Decision pathless = decision("x");
  pathless.Paths.clear();
  EXPECT_EQ(Promote(project, pathless).error().message(),
            "decision needs at least one path — it must explain something");
  auto a = Promote(project, decision("Once", "j1"));
  auto b = Promote(project, decision("Once", "j1"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(List(project)->size(), 1u);
  EXPECT_FALSE(base::fs::stat(records + "/0002.num"));
}

TEST_F(DecisionsTest, AReadMeStaysOutOfTheIndexAndABrokenRecordFails) {
  ASSERT_TRUE(base::fs::makeDirAll(records));
  std::ofstream(records + "/README.md") << "# Decisions\n";
  auto p = Promote(project, decision("One"));
  ASSERT_TRUE(p) << p.error().message();
  auto listed = List(project);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].File, "0001-one.md");

  std::ofstream(records + "/0002-bad.md") << "---\nid: \"0002\"\n---\n\nno sections\n";
  auto n = Reindex(project);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("0002-bad.md: no"), std::string::npos);
  std::filesystem::remove(records + "/index.json");
  EXPECT_FALSE(List(project));
}

TEST_F(DecisionsTest, ListWithoutRecords) {
  auto none = List(project);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(*Reindex(project), 0);
  EXPECT_FALSE(base::fs::stat(records + "/index.json"));
}

TEST_F(DecisionsTest, PromotionsAtOnceGetANumberEach) {
  size_t listed = 0;
  for (size_t n : {2u, 8u}) {
    std::vector<base::Result<std::string>> got(n);
    {
      // Lined up at a latch, so the promotions overlap rather than follow one another.
      std::latch ready(static_cast<std::ptrdiff_t>(n));
      std::vector<std::jthread> ts;
      for (size_t i = 0; i < n; ++i) {
        ts.emplace_back([&, i] {
          ready.arrive_and_wait();
          got[i] = Promote(project, decision("Side " + std::to_string(i)));
        });
      }
    }
    std::set<std::string> numbers;
    for (const auto& r : got) {
      ASSERT_TRUE(r) << r.error().message();
      numbers.insert(base::fs::baseName(*r).substr(0, 4));
    }
    EXPECT_EQ(numbers.size(), n);
    listed += n;
    EXPECT_EQ(List(project)->size(), listed);
  }
}

TEST_F(DecisionsTest, FromTheJournal) {
  std::string jpath = dir.path() + "/home/.vemora/journal.jsonl";
  auto store = journal::Open(jpath);
  ASSERT_TRUE(store);
  journal::Event e;
  e.id = "d1";
  e.at = "2026-03-01T10:00:00Z";
  e.source = "web";
  e.kind = "note";
  e.title = "Keep the cache";
  journal::Anchor file, link;
  file.kind = "file";
  file.path = "a.cpp";
  link.kind = "url";
  link.url = "https://x";
  e.anchors = {file, link};
  journal::DecisionBody body;
  body.why = "w";
  body.alternatives = "none";
  body.commit = "abc";
  e.decision = body;
  auto ok = (*store)->Append(e);
  ASSERT_TRUE(ok) << ok.error().message();
  auto path = FromJournal(project, jpath, "d1", "");
  ASSERT_TRUE(path) << path.error().message();
  auto d = ReadFile(*path);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->JournalID, "d1");
  EXPECT_EQ(d->Paths, std::vector<std::string>{"a.cpp"});
  EXPECT_EQ(d->Commit, "");
  EXPECT_EQ(FromJournal(project, jpath, "nope", "").error().message(),
            "no decision with id nope in the journal");
}

}  // namespace
}  // namespace runner::decisions

namespace runner::decisions {
namespace {

// A repository may commit ".vemora" or ".vemora/decisions" as a link to a folder outside it.
// Listing, reindexing and promoting then refuse, and nothing outside is read or written.
TEST_F(DecisionsTest, ACommittedLinkLeadsNowhereOutside) {
  const std::string outside = dir.path() + "/outside";
  struct Case {
    std::string link;     // made in the project
    std::string target;   // what it names
    std::string records;  // the folder outside that would hold the records
  } cases[] = {
      {".vemora", outside, outside + "/decisions"},
      {".vemora/decisions", outside, outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::filesystem::remove_all(project);
    std::filesystem::remove_all(outside);
    ASSERT_TRUE(base::fs::makeDirAll(c.records));
    ASSERT_TRUE(base::fs::writeFileAtomic(c.records + "/index.json", "OUTSIDE", 0644));
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(project + "/" + c.link)));
    ASSERT_TRUE(base::fs::symlink(c.target, project + "/" + c.link));
    EXPECT_FALSE(List(project));
    EXPECT_FALSE(Reindex(project));
    EXPECT_FALSE(nextNumber(project));
    EXPECT_FALSE(Promote(project, decision("Use SQLite")));
    EXPECT_EQ(readAll(c.records + "/index.json"), "OUTSIDE");
    auto left = base::fs::readDir(c.records);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 1u) << "a record was written outside";
  }
}

// The records' folder swapped for a link to a folder outside while records are promoted and
// listed: no file lands outside and the index there stays as it was.
TEST_F(DecisionsTest, PromotingWhileTheFolderIsSwappedWritesNothingOutside) {
  const std::string outside = dir.path() + "/outside";
  ASSERT_TRUE(base::fs::makeDirAll(records));
  ASSERT_TRUE(base::fs::makeDirAll(outside));
  ASSERT_TRUE(base::fs::symlink(outside, project + "/.vemora/elsewhere"));
  auto reset = [&] {
    ASSERT_TRUE(base::fs::writeFileAtomic(outside + "/index.json", "OUTSIDE", 0644));
  };
  int n = 0;
  auto promoter = [&] { (void)Promote(project, decision("Swap " + std::to_string(++n))); };
  auto lister = [&] { (void)List(project); };
  int rounds = 0;
  testsupport::whileSwapping(
      records, project + "/.vemora/elsewhere", reset, {promoter, lister},
      [&] {
        auto left = base::fs::readDir(outside);
        ASSERT_TRUE(left);
        ASSERT_EQ(left->size(), 1u) << "a file landed outside";
        EXPECT_EQ(readAll(outside + "/index.json"), "OUTSIDE");
      },
      rounds);
  EXPECT_GT(rounds, 0);
}

}  // namespace
}  // namespace runner::decisions
