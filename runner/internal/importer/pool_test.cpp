#include "runner/internal/importer/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace runner::importer {
namespace pool_test {

using namespace std::chrono_literals;

class countedConn : public Conn {
 public:
  base::Status Call(const base::Context&, std::string_view, const base::json::Value&,
                    base::json::Value*) override {
    return {};
  }
  base::Status Close() override {
    closedAt = std::chrono::steady_clock::now();
    closed++;
    return {};
  }
  base::Status DidOpen(std::string_view, std::string_view, std::string_view) override { return {}; }
  base::Status Notify(std::string_view, const base::json::Value&) override { return {}; }
  bool Exited() const override { return exited; }

  std::atomic<int> closed{0};
  std::atomic<std::chrono::steady_clock::time_point> closedAt{};
  std::atomic<bool> exited{false};
};

struct starter {
  std::atomic<int> starts{0};
  std::atomic<int> failures{0};  // how many starts to fail first
  std::vector<std::shared_ptr<countedConn>> made;
  std::mutex mu;

  StartFunc fn() {
    return [this](const base::Context&, const std::string&,
                  const std::string&) -> base::Result<ConnPtr> {
      starts++;
      std::this_thread::sleep_for(5ms);  // widens the window two racing Gets would share
      if (failures > 0) {
        failures--;
        return base::fail(base::Error("cannot start"));
      }
      auto c = std::make_shared<countedConn>();
      std::lock_guard l(mu);
      made.push_back(c);
      return c;
    };
  }
};

base::Context bg() { return base::Context::background(); }

TEST(Pool, ConcurrentGetsStartOneServer) {
  starter s;
  auto pool = NewPool(s.fn(), 10s);
  ConnPtr a, b;
  {
    std::jthread t1([&] { a = *pool->Get(bg(), "/r", "go"); });
    std::jthread t2([&] { b = *pool->Get(bg(), "/r", "go"); });
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(s.starts, 1);
  auto ts = pool->Get(bg(), "/r", "ts");
  ASSERT_TRUE(ts);
  EXPECT_NE(*ts, a);
  auto other = pool->Get(bg(), "/r/", "go");  // another spelling is another key
  ASSERT_TRUE(other);
  EXPECT_NE(*other, a);
  EXPECT_EQ(s.starts, 3);
}

TEST(Pool, AStartThatHangsHoldsUpOnlyItsOwnKey) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto pool = NewPool(
      [&](const base::Context&, const std::string&,
          const std::string& lang) -> base::Result<ConnPtr> {
        if (lang == "go") {
          std::unique_lock l(mu);
          entered = true;
          cv.notify_all();
          cv.wait(l, [&] { return release; });
        }
        return std::make_shared<countedConn>();
      },
      10s);
  base::Result<ConnPtr> first = base::fail(base::Error("not yet"));
  std::jthread starter([&] { first = pool->Get(bg(), "/r", "go"); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return entered; }));
  }
  // Other keys start and answer meanwhile.
  EXPECT_TRUE(pool->Get(bg(), "/r", "ts"));
  // A caller of the same key waits for that start only as long as its context lets it.
  auto [ctx, cancel] = base::withTimeout(bg(), 100ms);
  auto waited = pool->Get(ctx, "/r", "go");
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "context deadline exceeded");
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  starter.join();
  ASSERT_TRUE(first) << first.error().message();
  auto again = pool->Get(bg(), "/r", "go");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

TEST(Pool, IdleConnectionIsClosedAndReplaced) {
  starter s;
  auto pool = NewPool(s.fn(), 50ms);
  auto first = pool->Get(bg(), "/r", "go");
  ASSERT_TRUE(first);
  auto conn = std::static_pointer_cast<countedConn>(*first);
  for (int i = 0; i < 400 && conn->closed == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(conn->closed, 1);
  auto second = pool->Get(bg(), "/r", "go");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(s.starts, 2);
}

TEST(Pool, GetRestartsTheIdleTimer) {
  starter s;
  constexpr auto idle = 2s;
  auto pool = NewPool(s.fn(), idle);
  auto first = pool->Get(bg(), "/r", "go");
  ASSERT_TRUE(first);
  auto conn = std::static_pointer_cast<countedConn>(*first);
  std::this_thread::sleep_for(idle / 4);
  auto again_at = std::chrono::steady_clock::now();
  auto again = pool->Get(bg(), "/r", "go");
  ASSERT_TRUE(again);
  ASSERT_EQ(*again, *first) << "the machine stalled for most of the idle time";
  // A timer left running from the first Get closes it a quarter of the idle time too early; a
  // slow machine can only close it later.
  for (auto end = again_at + 60s; conn->closed == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(conn->closed, 1);
  EXPECT_GE(conn->closedAt.load(), again_at + idle);
  EXPECT_EQ(s.starts, 1);
}

TEST(Pool, FailedStartIsRetried) {
  starter s;
  s.failures = 1;
  auto pool = NewPool(s.fn(), 10s);
  auto bad = pool->Get(bg(), "/r", "go");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot start");
  EXPECT_TRUE(pool->Get(bg(), "/r", "go"));
  EXPECT_EQ(s.starts, 2);
}

TEST(Pool, ExitedServerIsReplacedAtOnce) {
  starter s;
  auto pool = NewPool(s.fn(), 10s);
  auto first = pool->Get(bg(), "/r", "go");
  ASSERT_TRUE(first);
  auto conn = std::static_pointer_cast<countedConn>(*first);
  conn->exited = true;
  auto second = pool->Get(bg(), "/r", "go");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(conn->closed, 1);
  EXPECT_EQ(s.starts, 2);
}

TEST(Pool, ReplacedEntryOutlivesTheOldTimer) {
  starter s;
  constexpr auto idle = 2s;
  auto pool = NewPool(s.fn(), idle);
  auto first = pool->Get(bg(), "/r", "go");
  ASSERT_TRUE(first);
  // Half an idle time apart, so the replaced entry's timer falls due well before the new one's.
  std::this_thread::sleep_for(idle / 2);
  std::static_pointer_cast<countedConn>(*first)->exited = true;
  auto replaced_at = std::chrono::steady_clock::now();
  auto second = pool->Get(bg(), "/r", "go");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  auto conn = std::static_pointer_cast<countedConn>(*second);
  auto again = pool->Get(bg(), "/r", "go");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *second);
  // Closed by the old timer it would come half an idle time early; a slow machine only delays it.
  for (auto end = replaced_at + 60s; conn->closed == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(conn->closed, 1);
  EXPECT_GE(conn->closedAt.load(), replaced_at + idle);
  EXPECT_EQ(s.starts, 2);
}

TEST(Pool, CloseAllClosesEverythingOnce) {
  starter s;
  auto pool = NewPool(s.fn(), 10s);
  ASSERT_TRUE(pool->Get(bg(), "/r", "go"));
  ASSERT_TRUE(pool->Get(bg(), "/r", "ts"));
  pool->CloseAll();
  pool->CloseAll();
  for (const auto& c : s.made) EXPECT_EQ(c->closed, 1);
  auto after = pool->Get(bg(), "/r", "go");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "the language server pool is closed");
}

TEST(Pool, StartsUnderItsOwnContext) {
  base::Context seen;
  auto pool = NewPool(
      [&](const base::Context& ctx, const std::string&,
          const std::string&) -> base::Result<ConnPtr> {
        seen = ctx;
        return std::make_shared<countedConn>();
      },
      10s);
  auto [ctx, cancel] = base::withCancel(bg());
  cancel();
  ASSERT_TRUE(pool->Get(ctx, "/r", "go"));
  EXPECT_FALSE(seen.done());
  pool->CloseAll();
  EXPECT_TRUE(seen.done());
}

TEST(StartLanguageServer, UnknownLanguage) {
  auto c = StartLanguageServer(bg(), "/", "cobol", {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "language cobol has no language server in this runner");
}

class langProbe : public Probe {
 public:
  explicit langProbe(std::string lang) : lang_(std::move(lang)) {}
  std::vector<Door> Doors() const override { return {}; }
  base::Result<Expansion> Expand(const base::Context&, const std::string&, const Node&) override {
    return Expansion{};
  }
  std::string Lang() const override { return lang_; }

 private:
  std::string lang_;
};

TEST(Registry, FindsByTrimmedLowerLanguage) {
  auto first = std::make_shared<langProbe>("go");
  auto later = std::make_shared<langProbe>("go");
  auto reg = NewRegistry({first, std::make_shared<langProbe>("ts"), later});
  EXPECT_EQ(reg.For("  GO\t"), later);
  EXPECT_EQ(reg.For("ts")->Lang(), "ts");
  EXPECT_EQ(reg.For("rust"), nullptr);
  EXPECT_EQ(reg.For(""), nullptr);
}

}  // namespace pool_test
}  // namespace runner::importer
