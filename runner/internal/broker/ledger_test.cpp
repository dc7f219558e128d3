#include "runner/internal/broker/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace runner::broker {
namespace {

base::SysTime sec(int s) { return base::SysTime(std::chrono::seconds(1'780'000'000 + s)); }

UsageEvent ledgerEvent(int n, std::string provider = "anthropic", std::string repo = "") {
  UsageEvent e;
  e.id = "run-" + std::to_string(n) + "@1";
  e.runId = "run-" + std::to_string(n);
  e.connectionId = "claude-cli";
  e.provider = std::move(provider);
  e.surface = "headless_cli";
  e.repoId = std::move(repo);
  e.startedAt = sec(n * 10);
  e.finishedAt = sec(n * 10 + 5);
  e.durationMs = 5000;
  e.resultStatus = "succeeded";
  e.source = "unknown";
  return e;
}

Query with(std::function<void(Query&)> set) {
  Query q;
  set(q);
  return q;
}

std::vector<std::string> ids(const std::vector<UsageEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.runId);
  return out;
}

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = OpenFileLedger(dir_ / "state/.vemora/usage.jsonl");
    ASSERT_TRUE(l) << l.error().message();
    ledger_ = *l;
  }
  testsupport::TempDir dir_;
  std::shared_ptr<FileLedger> ledger_;
};

TEST_F(LedgerTest, MissingFileListsNothingAndOpenMakesOnlyTheFolder) {
  auto info = base::fs::stat(dir_ / "state/.vemora");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0700u);
  EXPECT_FALSE(base::fs::stat(ledger_->path()));
  auto l = ledger_->List({});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
}

TEST_F(LedgerTest, AppendWritesPrivateLinesThatReadBack) {
  UsageEvent e = ledgerEvent(1, "openai", "proj");
  e.model = "gpt-5";
  e.inputTokens = 0;
  e.cachedInputTokens = 7;
  e.equivalentApiCostUsd = 0.25;
  e.costBasis = "cli_reported";
  e.confidence = 1;
  ASSERT_TRUE(ledger_->Append(e));
  ASSERT_TRUE(ledger_->Append(ledgerEvent(2)));
  auto info = base::fs::stat(ledger_->path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
  auto text = base::fs::readFile(ledger_->path());
  ASSERT_TRUE(text);
  std::string first = text->substr(0, text->find('\n'));
  // Members in order; a present 0 is written, an unknown count left out.
  auto v = base::json::parse(first);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "runId", "connectionId", "provider", "surface", "model",
                                      "repoId", "startedAt", "finishedAt", "durationMs",
                                      "inputTokens", "cachedInputTokens", "equivalentApiCostUsd",
                                      "costBasis", "resultStatus", "source", "confidence"}));
  EXPECT_EQ((*v)["inputTokens"], 0);
  auto l = ledger_->List({});
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].finishedAt, e.finishedAt);
  EXPECT_EQ((*l)[0].equivalentApiCostUsd, 0.25);
  EXPECT_EQ((*l)[0].cachedInputTokens, 7);
  EXPECT_FALSE((*l)[0].outputTokens);
}

TEST_F(LedgerTest, Filters) {
  for (int n = 1; n <= 5; ++n)
    ASSERT_TRUE(
        ledger_->Append(ledgerEvent(n, n == 3 ? "openai" : "anthropic", n % 2 ? "a" : "b")));
  struct Case {
    std::string name;
    Query q;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"all", {}, {"run-1", "run-2", "run-3", "run-4", "run-5"}},
           {"limit keeps the last", with([](Query& q) { q.Limit = 2; }), {"run-4", "run-5"}},
           {"inclusive bounds",
            with([](Query& q) {
              q.From = sec(25);
              q.To = sec(45);
            }),
            {"run-2", "run-3", "run-4"}},
           {"provider", with([](Query& q) { q.Provider = "openai"; }), {"run-3"}},
           {"provider is exact", with([](Query& q) { q.Provider = "OpenAI"; }), {}},
           {"repo", with([](Query& q) { q.RepoID = "b"; }), {"run-2", "run-4"}},
       }) {
    auto l = ledger_->List(c.q);
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(ids(*l), c.want) << c.name;
  }
}

TEST_F(LedgerTest, BadLinesAreSkippedAndAnOverlongLineFails) {
  ASSERT_TRUE(ledger_->Append(ledgerEvent(1)));
  {
    std::ofstream out(ledger_->path(), std::ios::app);
    out << "{\"runId\": \"broken\n\n{\"runId\":\"x\",\"durationMs\":1.5}\r\n";
  }
  ASSERT_TRUE(ledger_->Append(ledgerEvent(2)));
  auto l = ledger_->List({});
  ASSERT_TRUE(l);
  EXPECT_EQ(ids(*l), (std::vector<std::string>{"run-1", "run-2"}));

  {
    std::ofstream out(ledger_->path(), std::ios::app);
    out << std::string(kMaxLedgerLine + 10, 'x') << "\n";
  }
  ASSERT_TRUE(ledger_->Append(ledgerEvent(3)));
  EXPECT_FALSE(ledger_->List({}));
}

TEST_F(LedgerTest, ConcurrentAppendsStayWholeLines) {
  constexpr int kThreads = 4, kEach = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          UsageEvent e = ledgerEvent(t * 100 + i);
          e.model = std::string(3000, static_cast<char>('a' + t));
          EXPECT_TRUE(ledger_->Append(e));
        }
      });
    }
  }
  auto l = ledger_->List(with([](Query& q) { q.Limit = 1000; }));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& e : *l) {
    EXPECT_EQ(e.model.size(), 3000u);
    EXPECT_EQ(e.model.find_first_not_of(e.model[0]), std::string::npos);
  }
}

TEST_F(LedgerTest, QueriesDuringAppendsSeeWholeEventsInOrder) {
  constexpr int kEvents = 200;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::jthread writer([&] {
    for (int i = 0; i < kEvents; ++i) {
      UsageEvent e = ledgerEvent(i);
      e.model = std::string(5000, 'm');
      EXPECT_TRUE(ledger_->Append(e));
      // Half way through, the writer waits for a whole read, so at least one sees a part.
      if (i == kEvents / 2) {
        int before = reads;
        EXPECT_TRUE(testsupport::eventually([&] { return reads > before; }));
      }
    }
    done = true;
  });
  size_t last = 0;
  while (!done) {
    auto l = ledger_->List(with([](Query& q) { q.Limit = kEvents; }));
    ASSERT_TRUE(l) << l.error().message();
    // A read sees a prefix of what was appended, never a torn event and never fewer than before.
    ASSERT_GE(l->size(), last);
    last = l->size();
    for (size_t i = 0; i < l->size(); ++i) {
      ASSERT_EQ((*l)[i].runId, "run-" + std::to_string(i));
      ASSERT_EQ((*l)[i].model.size(), 5000u);
    }
    ++reads;
  }
  writer.join();
  EXPECT_EQ(ledger_->List(with([](Query& q) { q.Limit = kEvents; }))->size(),
            static_cast<size_t>(kEvents));
}

TEST(Ledger, DefaultPathAndUnmakeableFolder) {
  testsupport::TempDir dir;
  auto p = DefaultLedgerPath(dir.path());
  auto none = DefaultLedgerPath("");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir.path() + "/.vemora/usage.jsonl");
  EXPECT_FALSE(none);

  std::ofstream(dir / "file") << "x";
  auto l = OpenFileLedger(dir / "file/usage.jsonl");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with("usage ledger dir: ")) << l.error().message();
}

}  // namespace
}  // namespace runner::broker
