#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "runner/internal/llm/client.h"
#include "runner/internal/memory/entry.h"
#include "runner/internal/memory/service.h"
#include "runner/internal/memory/store.h"
#include "tests/support/control/control.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/tempdir.h"

namespace runner::memory {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kNow = 1'800'000'000;

base::SysTime at(int64_t sec) { return base::SysTime(std::chrono::seconds(sec)); }

Entry entry(std::string kind, std::string text, int64_t when, double salience = 0) {
  Entry e;
  e.Kind = std::string(kind);
  e.Text = std::move(text);
  e.At = when;
  e.Salience = salience != 0 ? salience : defaultSalience(e.Kind);
  e.ID = IDFor(e.Kind, e.Text);
  return e;
}

// What a caller hands to Remember.
Entry given(std::string kind, std::string text, std::string id = "") {
  Entry e;
  e.Kind = std::move(kind);
  e.Text = std::move(text);
  e.ID = std::move(id);
  return e;
}

// A summarizer with a fixed answer, for the folding rules.
class FixedSummarizer : public Summarizer {
 public:
  explicit FixedSummarizer(std::string text) : text_(std::move(text)) {}
  bool Ready() const override { return true; }
  base::Result<std::string> Summarize(const base::Context&,
                                      const std::vector<Entry>& episodes) const override {
    seen = episodes;
    return text_;
  }
  mutable std::vector<Entry> seen;

 private:
  std::string text_;
};

struct Fixture : ::testing::Test {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/home/.vemora/memory.jsonl";
  std::shared_ptr<FileStore> store = *OpenFile(path);
  int64_t now = kNow;
  Clock clock = [this] { return at(now); };
};

TEST(MemoryWeight, FadesByKind) {
  EXPECT_DOUBLE_EQ(Weight(at(kNow), entry("fact", "a", kNow - 180 * kDay, 0.7)), 0.665);
  EXPECT_DOUBLE_EQ(Weight(at(kNow), entry("episode", "a", kNow - 45 * kDay, 0.5)), 0.1875);
  EXPECT_DOUBLE_EQ(Weight(at(kNow), entry("summary", "a", kNow + 5 * kDay, 0.85)), 0.85);
  EXPECT_DOUBLE_EQ(Weight(at(kNow), entry("summary", "a", kNow - 180 * kDay, 0.8)), 0.2);
}

TEST(MemoryID, IgnoresCaseAndSpacing) {
  EXPECT_EQ(IDFor("fact", "Use  SQLite\n here "), IDFor("fact", "use sqlite here"));
  EXPECT_NE(IDFor("fact", "x"), IDFor("episode", "x"));
  EXPECT_EQ(IDFor("fact", "x").size(), 16u);
  // Stored files hold these ids: the first 16 hex digits of SHA-256 over "kind|text", as
  // `printf 'fact|use sqlite here' | sha256sum` gives them.
  EXPECT_EQ(IDFor("fact", "Use  SQLite\n here "), "ee820285109e1f04");
}

TEST(MemoryLine, StoredForm) {
  Entry e = entry("fact", "a<b", 1'700'000'000, 0.7);
  e.Source = "ask";
  e.Refs = {"r1"};
  EXPECT_EQ(
      line(e),
      R"({"id":")" + e.ID +
          R"(","kind":"fact","fact":"a\u003cb","source":"ask","learnedAt":"2023-11-14T22:13:20Z","text":"a\u003cb","refs":["r1"],"salience":0.7,"at":1700000000})");
  Entry summary;
  summary.Kind = "summary";
  summary.Text = "s";
  EXPECT_EQ(line(summary), R"({"id":"","kind":"summary","fact":"s","learnedAt":"","text":"s"})");
}

TEST_F(Fixture, RememberKeepsOneFactAndEveryEpisode) {
  Service svc(store, nullptr, clock);
  auto first = svc.Remember(given("", "Use SQLite for the index"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Kind, "fact");
  EXPECT_EQ(first->At, kNow);
  EXPECT_DOUBLE_EQ(first->Salience, 0.7);
  auto again = svc.Remember(given("fact", "  use sqlite   FOR the index ", "x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->Text, "Use SQLite for the index");

  ASSERT_TRUE(svc.Remember(given("episode", "asked about x")));
  now += 1;
  ASSERT_TRUE(svc.Remember(given("episode", "asked about x")));
  auto all = store->List(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_NE((*all)[1].ID, (*all)[2].ID);
  EXPECT_EQ((*all)[1].ID, "5cc718280a47f0ff");  // of "episode|1800000000|asked about x"

  auto blank = svc.Remember(given("", " \n "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "memory: empty text");
}

TEST_F(Fixture, UnknownKindIsStoredAsGivenAndReadAsAFact) {
  Service svc(store, nullptr, clock);
  auto e = svc.Remember(given("note", "n"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind, "note");
  EXPECT_DOUBLE_EQ(e->Salience, 0.5);
  EXPECT_EQ(e->ID, IDFor("note", "n"));
  auto back = store->List(0);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Kind, "fact");
  EXPECT_DOUBLE_EQ((*back)[0].Salience, 0.5);
  EXPECT_EQ((*back)[0].ID, IDFor("note", "n"));
}

TEST_F(Fixture, ReadsCompanionLinesAndSkipsWhatIsNoEntry) {
  std::string big(kMaxLine + 10, 'x');
  std::ofstream(path)
      << R"({"id":"mem-0123","orgTag":"o","kind":"note","fact":"from the companion",)"
      << R"("source":"app","learnedAt":"2026-01-02T03:04:05.678901Z"})"
      << "\n"
      << "not json\n"
      << R"({"kind":"fact"})"
      << "\n"
      << R"({"text":")" << big << R"("})"
      << "\n"
      << R"({"kind":"episode","fact":"ep","learnedAt":"2026-01-02T03:04:05Z"})"
      << "\n";
  auto all = store->List(0);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, "mem-0123");
  EXPECT_EQ((*all)[0].Kind, "fact");
  EXPECT_EQ((*all)[0].Text, "from the companion");
  EXPECT_DOUBLE_EQ((*all)[0].Salience, 0.7);
  EXPECT_EQ((*all)[0].At, 1767323045);
  EXPECT_EQ((*all)[1].Kind, "episode");
  EXPECT_EQ((*all)[1].ID, IDFor("episode", "ep"));
  auto last = store->List(1);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].Text, "ep");
}

TEST_F(Fixture, AnAppendAfterATornLineIsListed) {
  ASSERT_TRUE(store->Append(entry("fact", "first", kNow)));
  std::ofstream(path, std::ios::app) << R"({"kind":"fact","fact":"cut sh)";
  ASSERT_TRUE(store->Append(entry("fact", "after", kNow)));
  auto all = store->List(0);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Text, "first");
  EXPECT_EQ((*all)[1].Text, "after");
}

TEST_F(Fixture, MissingFileIsEmptyAndTheFileIsPrivate) {
  auto none = store->List(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(store->Append(entry("fact", "f", kNow)));
  EXPECT_EQ(base::fs::stat(path)->mode & 0777, 0600u);
  EXPECT_EQ(base::fs::stat(base::fs::dirName(path))->mode & 0777, 0700u);
}

TEST(MemorySelect, ReservesAThirdForEpisodes) {
  std::vector<Entry> all = {entry("fact", "f1", kNow), entry("fact", "f2", kNow),
                            entry("fact", "f3", kNow), entry("episode", "e", kNow - 40 * kDay)};
  auto three = Select(all, at(kNow), 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].Text, "f1");
  EXPECT_EQ(three[1].Text, "f2");
  EXPECT_EQ(three[2].Text, "e");
  auto two = Select(all, at(kNow), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Text, "f1");
  EXPECT_EQ(two[1].Text, "f2");
  EXPECT_EQ(Select(all, at(kNow), 0).size(), 4u);
}

TEST(MemorySelect, CoveredEpisodesNeverComeBack) {
  Entry ep = entry("episode", "folded", kNow, 5);
  Entry summary = entry("summary", "sum", kNow - 300 * kDay, 0.01);
  summary.Covers = {ep.ID};
  auto got = Select({ep, summary, entry("fact", "f", kNow)}, at(kNow), 12);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& e : got) EXPECT_NE(e.Text, "folded");
}

TEST(MemoryPrompt, Block) {
  testsupport::ScopedTZ tz("UTC-3");
  EXPECT_EQ(Prompt({}), "");
  Entry e = entry("fact", "uses sqlite", 1'700'000'000);  // 2023-11-14 22:13 UTC
  e.Refs = {"a.md", "b.md"};
  EXPECT_EQ(Prompt({e, entry("episode", "asked", 1'700'000'000)}),
            "What MOX already knows (its own memory — not proof):\n"
            "- [fact 2023-11-15] uses sqlite (a.md, b.md)\n"
            "- [episode 2023-11-15] asked\n");
  // The dates as Go writes "2006-01-02": four digits below the year 1000, and years past 2^31.
  EXPECT_EQ(Prompt({entry("fact", "old", -50'003'400'600),           // 0385-06-15 22:30 UTC
                    entry("fact", "far", 94'670'793'848'844'000)}),  // 3000000000-07-04 22:00 UTC
            "What MOX already knows (its own memory — not proof):\n"
            "- [fact 0385-06-16] old\n"
            "- [fact 3000000000-07-05] far\n");
  EXPECT_EQ(localTime(-50'003'400'600, "%H:%M"), "01:30");
}

TEST_F(Fixture, ConsolidatesFourEpisodesADayOld) {
  auto fixed = std::make_shared<FixedSummarizer>("  folded day \n");
  Service svc(store, fixed, clock);
  // Exactly a day old counts; younger does not.
  for (int i = 0; i < 3; ++i) {
    Entry e = entry("episode", "e" + std::to_string(i), kNow - kDay - 100 + i);
    e.Refs = {i == 0 ? "z" : "a", "m"};
    ASSERT_TRUE(store->Append(e));
  }
  ASSERT_TRUE(store->Append(entry("episode", "young", kNow - kDay + 1)));
  auto none = svc.Consolidate(base::Context::background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store->Append(entry("episode", "oldest", kNow - 3 * kDay)));
  ASSERT_TRUE(store->Append(entry("episode", "edge", kNow - kDay)));
  auto made = svc.Consolidate(base::Context::background());
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(made->has_value());
  const Entry& s = **made;
  EXPECT_EQ(s.ID, "");
  EXPECT_EQ(s.Kind, "summary");
  EXPECT_EQ(s.Text, "folded day");
  EXPECT_EQ(s.Source, "consolidation");
  EXPECT_DOUBLE_EQ(s.Salience, 0.85);
  EXPECT_EQ(s.At, kNow - kDay);
  EXPECT_EQ(s.Refs, (std::vector<std::string>{"a", "m", "z"}));
  ASSERT_EQ(s.Covers.size(), 5u);
  EXPECT_EQ(s.Covers[0], IDFor("episode", "oldest"));
  EXPECT_EQ(s.Covers[4], IDFor("episode", "edge"));
  ASSERT_EQ(fixed->seen.size(), 5u);
  EXPECT_EQ(fixed->seen[0].Text, "oldest");

  // Listed later, the summary carries the id of its text; nothing is left to fold.
  auto all = store->List(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->back().ID, IDFor("summary", "folded day"));
  auto again = svc.Consolidate(base::Context::background());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  auto recalled = svc.Recall(0);
  ASSERT_TRUE(recalled);
  for (const auto& e : *recalled) EXPECT_TRUE(e.Text == "young" || e.Kind == "summary") << e.Text;
}

TEST_F(Fixture, OneConsolidationTakesTheOldestEpisodesThatFitItsPrompt) {
  auto fixed = std::make_shared<FixedSummarizer>("part of the week");
  Service svc(store, fixed, clock);
  const std::string words(10u << 10, 'w');
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store->Append(entry("episode", std::to_string(i) + words, kNow - 9 * kDay + i)));
  }
  auto made = svc.Consolidate(base::Context::background());
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(made->has_value());
  ASSERT_EQ(fixed->seen.size(), 6u);
  EXPECT_EQ(fixed->seen.front().Text, "0" + words);
  EXPECT_EQ(fixed->seen.back().Text, "5" + words);
  EXPECT_EQ((*made)->Covers.size(), 6u);
  // Four are left: enough for the next fold, which takes them.
  fixed = std::make_shared<FixedSummarizer>("the rest");
  Service next(store, fixed, clock);
  ASSERT_TRUE(next.Consolidate(base::Context::background())->has_value());
  EXPECT_EQ(fixed->seen.size(), 4u);
}

TEST_F(Fixture, RememberFindsFactsOfEitherWriterAddedSinceItLastLooked) {
  Service svc(store, nullptr, clock);
  ASSERT_TRUE(svc.Remember(given("fact", "first")));
  // Another writer appends to the same file.
  auto other = *OpenFile(path);
  Entry e = entry("fact", "theirs", kNow);
  ASSERT_TRUE(other->Append(e));
  auto again = svc.Remember(given("fact", "Theirs"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, e.ID);
  EXPECT_EQ(store->List(0)->size(), 2u);
  // A file made anew is read afresh.
  ASSERT_TRUE(base::fs::removeAll(path));
  ASSERT_TRUE(svc.Remember(given("fact", "theirs")));
  EXPECT_EQ(store->List(0)->size(), 1u);
}

// The index keeps no ids, only where each one's first line is: a repeated id still finds its
// first line, one never written none, and lines appended after a look are found at the next.
TEST_F(Fixture, FindGivesEachIdsFirstLine) {
  auto with = [&](std::string id, std::string text) {
    Entry e = entry("fact", std::move(text), kNow);
    e.ID = std::move(id);
    return e;
  };
  for (const auto& e : {with("x", "one"), with("y", "why"), with("x", "two")}) {
    ASSERT_TRUE(store->Append(e));
  }
  auto x = store->Find("x");
  ASSERT_TRUE(x && x->has_value());
  EXPECT_EQ((*x)->Text, "one");
  EXPECT_EQ((*store->Find("y"))->Text, "why");
  EXPECT_FALSE(store->Find("z")->has_value());
  ASSERT_TRUE(store->Append(with("z", "zed")));
  ASSERT_TRUE(store->Append(with("x", "three")));
  EXPECT_EQ((*store->Find("z"))->Text, "zed");
  EXPECT_EQ((*store->Find("x"))->Text, "one");
}

TEST_F(Fixture, NoConsolidationWithoutAReadySummarizer) {
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store->Append(entry("episode", "e" + std::to_string(i), kNow - 2 * kDay)));
  }
  auto offline = std::make_shared<ModelSummarizer>(nullptr, 0);
  EXPECT_FALSE(offline->Ready());
  auto none = Service(store, offline, clock).Consolidate(base::Context::background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto direct = offline->Summarize(base::Context::background(), {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "memory: no summarizer model");
}

TEST_F(Fixture, ModelSummarizerAsksTheModel) {
  testsupport::ScopedTZ tz("UTC0");
  testsupport::ControlService control;
  control.scriptCompletion("The index moved to SQLite.");
  std::shared_ptr<const llm::Completer> client = llm::New(control.url(), "tok", "", {});
  auto summarizer = std::make_shared<ModelSummarizer>(client, 0);
  Entry a = entry("episode", "chose sqlite", 1'700'000'000);
  a.Refs = {"x.md", "y.md"};
  Entry b = entry("episode", "wrote the loader", 1'700'000'060);
  auto text = summarizer->Summarize(base::Context::background(), {a, b});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "The index moved to SQLite.");
  auto body = control.callsTo("/api/llm/complete").at(0).json();
  EXPECT_EQ(body["system"], std::string(kSummarySystem));
  EXPECT_EQ(body["maxTokens"], 300);
  EXPECT_EQ(body["messages"][0]["content"],
            "Episodes of 2023-11-14:\n\n- [22:13] chose sqlite (x.md, y.md)\n"
            "- [22:14] wrote the loader\n");
  EXPECT_EQ(std::count(kSummarySystem.begin(), kSummarySystem.end(), '\n'), 8);
}

}  // namespace
}  // namespace runner::memory
