#include "runner/internal/browserpool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/fake_browser.h"

namespace runner::browserpool {
namespace {

using namespace std::chrono_literals;

using FakeDriver = testsupport::FakeBrowserDriver;

// A clock that moves one second per reading.
Pool::Clock ticking() {
  auto t = std::make_shared<base::SysTime>(base::SysTime{} + 1000h);
  return [t] { return *t += 1s; };
}

struct PoolFixture : ::testing::Test {
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  Pool pool{driver, 3, [](const std::string& id) { return "/profiles/" + id; }, ticking()};
  base::Context ctx;
};

TEST_F(PoolFixture, OpenRegistersAReadySessionWithADevToolsAddress) {
  auto s = pool.Open(ctx, {"agent:t1", "desk", 0, 0});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, "s1");
  EXPECT_EQ(s->owner, "agent:t1");
  EXPECT_EQ(s->purpose, "desk");
  EXPECT_EQ(s->step, "ready");
  EXPECT_EQ(s->status, "idle");
  EXPECT_EQ(s->holder, "agent");
  EXPECT_EQ(s->url, "");
  EXPECT_EQ(s->cdp, "http://127.0.0.1:91");
  EXPECT_EQ(driver->profiles, std::vector<std::string>{"/profiles/s1"});
  // A look right after shows the fresh page's address.
  auto got = pool.Get("s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->url, "about:blank");
}

TEST_F(PoolFixture, SessionJSONLeavesOutCursorAndDevToolsUntilKnown) {
  driver->noPort = true;
  auto s = pool.Open(ctx, {});
  ASSERT_TRUE(s);
  base::json::Value v = s->toJSON();
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "owner", "purpose", "url", "step", "status",
                                            "opened", "touched", "holder"}));
  auto clicked = pool.Act(ctx, "s1", {.kind = "click", .x = 10.4, .y = 20.6});
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->step, "click 10,21");
  ASSERT_TRUE(clicked->cursor);
  EXPECT_EQ(*clicked->cursor, (Point{10.4, 20.6}));
  EXPECT_EQ(base::json::encode(clicked->toJSON()["cursor"]), R"({"x":10.4,"y":20.6})");
}

TEST_F(PoolFixture, NotReadyRegistersNothing) {
  driver->ready = false;
  auto s = pool.Open(ctx, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrNotInstalled));
  EXPECT_EQ(s.error().message(), "browsers are not installed");
  EXPECT_TRUE(pool.List().empty());
}

TEST(Pool, FullPoolNamesItsCount) {
  auto driver = std::make_shared<FakeDriver>();
  Pool pool(driver, 10, nullptr);
  base::Context ctx;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(pool.Open(ctx, {}));
  driver->holdOpens = true;
  std::vector<std::thread> openers;
  for (int i = 0; i < 3; ++i) openers.emplace_back([&] { (void)pool.Open(ctx, {}); });
  driver->waitOpening(3);
  auto eleventh = pool.Open(ctx, {});
  driver->release();
  for (auto& t : openers) t.join();
  ASSERT_FALSE(eleventh);
  EXPECT_TRUE(eleventh.error().is(ErrPoolFull));
  EXPECT_EQ(eleventh.error().message(), "browser pool is full: 10 of 10 in use");
  EXPECT_EQ(pool.List().size(), 10u);
}

TEST(Pool, SizeBelowOneIsTen) {
  for (int size : {0, -5}) {
    Pool pool(std::make_shared<FakeDriver>(), size, nullptr);
    EXPECT_EQ(pool.Max(), 10) << size;
  }
}

TEST_F(PoolFixture, FailedOpenLeavesNoRecordAndUsesUpItsNumber) {
  driver->failNext = true;
  auto first = pool.Open(ctx, {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "launch failed");
  EXPECT_TRUE(pool.List().empty());
  auto next = pool.Open(ctx, {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, "s2");
}

TEST_F(PoolFixture, ListIsOldestFirstAndFollowsTheDriversAddress) {
  EXPECT_TRUE(pool.List().empty());
  ASSERT_TRUE(pool.Open(ctx, {"a"}));
  ASSERT_TRUE(pool.Open(ctx, {"b"}));
  {
    std::lock_guard lock(driver->mu);
    driver->urls["s2"] = "http://127.0.0.1/moved";
  }
  auto list = pool.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].owner, "a");
  EXPECT_EQ(list[1].owner, "b");
  EXPECT_EQ(list[1].url, "http://127.0.0.1/moved");
  EXPECT_EQ(pool.Get("s2")->url, "http://127.0.0.1/moved");
}

TEST(Pool, EqualOpenTimesKeepRegistrationOrder) {
  const base::SysTime fixed = base::SysTime{} + 5h;
  Pool pool(std::make_shared<FakeDriver>(), 5, nullptr, [fixed] { return fixed; });
  base::Context ctx;
  for (const char* o : {"x", "y", "z"}) ASSERT_TRUE(pool.Open(ctx, {o}));
  auto list = pool.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].owner + list[1].owner + list[2].owner, "xyz");
}

TEST_F(PoolFixture, HoldIsHumanOnlyForTheExactWord) {
  ASSERT_TRUE(pool.Open(ctx, {}));
  struct Case {
    std::string by, holder;
  };
  for (const Case& c : {Case{"human", "human"}, Case{"Human", "agent"}, Case{"", "agent"},
                        Case{"human", "human"}, Case{"agent", "agent"}}) {
    auto s = pool.Hold("s1", c.by);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->holder, c.holder) << c.by;
  }
  EXPECT_TRUE(pool.Hold("s9", "human").error().is(ErrNoSession));
}

TEST_F(PoolFixture, APersonsHoldBlocksOnlyAgentActs) {
  ASSERT_TRUE(pool.Open(ctx, {}));
  ASSERT_TRUE(pool.Hold("s1", "human"));
  for (const std::string by : {"", "agent", "Human"}) {
    auto refused = pool.Act(ctx, "s1", {.kind = "goto", .by = by, .url = "http://x"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrHumanHolds)) << by;
  }
  EXPECT_EQ(pool.Get("s1")->step, "ready");
  auto ran = pool.Act(ctx, "s1", {.kind = "goto", .by = "human", .url = "http://127.0.0.1/a"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->step, "goto http://127.0.0.1/a");
  EXPECT_EQ(ran->url, "http://127.0.0.1/a");
  auto text = pool.Read(ctx, "s1", "text");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "read:text");
  EXPECT_EQ(pool.Get("s1")->step, "read text");
  EXPECT_TRUE(pool.Shot(ctx, "s1"));
}

TEST_F(PoolFixture, FailedActLeavesAFailedStep) {
  ASSERT_TRUE(pool.Open(ctx, {}));
  auto hover = pool.Act(ctx, "s1", {.kind = "hover"});
  ASSERT_FALSE(hover);
  EXPECT_EQ(hover.error().message(), "browser act: unknown kind \"hover\"");
  auto s = pool.Get("s1");
  EXPECT_EQ(s->step, "failed: hover");
  EXPECT_EQ(s->status, "idle");
}

TEST_F(PoolFixture, ClickCursorStaysUntilTheNextPointerAct) {
  ASSERT_TRUE(pool.Open(ctx, {}));
  ASSERT_TRUE(pool.Act(ctx, "s1", {.kind = "click", .x = 1, .y = 2}));
  auto pressed = pool.Act(ctx, "s1", {.kind = "press", .key = "Enter"});
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->step, "press Enter");
  ASSERT_TRUE(pressed->cursor);
  EXPECT_EQ(*pressed->cursor, (Point{1, 2}));
}

TEST(StepOf, NamesEachAct) {
  struct Case {
    Act act;
    std::string step;
  };
  for (const Case& c : {
           Case{{.kind = "goto", .url = "http://a"}, "goto http://a"},
           Case{{.kind = "type", .selector = "#q"}, "type into #q"},
           Case{{.kind = "wait", .ms = 9}, "wait"},
           Case{{.kind = "click", .selector = "a"}, "click a"},
           Case{{.kind = "click", .x = 10.4, .y = 20.6}, "click 10,21"},
           Case{{.kind = "press", .key = "Tab"}, "press Tab"},
           Case{{.kind = "scroll", .ms = 900}, "scroll"},
           Case{{.kind = "Goto"}, "Goto"},
       }) {
    EXPECT_EQ(stepOf(c.act), c.step);
  }
}

TEST_F(PoolFixture, UnknownIdsAreNoSession) {
  EXPECT_TRUE(pool.Get("s1").error().is(ErrNoSession));
  EXPECT_TRUE(pool.Act(ctx, "s1", {.kind = "wait"}).error().is(ErrNoSession));
  EXPECT_TRUE(pool.Read(ctx, "s1", "text").error().is(ErrNoSession));
  EXPECT_TRUE(pool.Shot(ctx, "s1").error().is(ErrNoSession));
  auto closed = pool.Close(ctx, "s1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "no such browser session");
}

TEST_F(PoolFixture, CloseWithADriverErrorStillForgetsTheSession) {
  ASSERT_TRUE(pool.Open(ctx, {}));
  ASSERT_TRUE(pool.Open(ctx, {}));
  driver->dead.insert("s1");
  auto closed = pool.Close(ctx, "s1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "browser has been closed");
  auto list = pool.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "s2");
}

TEST_F(PoolFixture, ASessionClosedWhileOpeningIsClosedOnceItsBrowserRuns) {
  driver->holdOpens = true;
  base::Result<Session> opened;
  std::thread opener([&] { opened = pool.Open(ctx, {}); });
  driver->waitOpening(1);
  ASSERT_EQ(pool.List().size(), 1u);
  EXPECT_EQ(pool.List()[0].step, "opening");
  EXPECT_FALSE(pool.Close(ctx, "s1"));  // the driver does not know it yet
  driver->release();
  opener.join();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is(ErrNoSession));
  std::lock_guard lock(driver->mu);
  EXPECT_TRUE(driver->open.empty());
}

TEST_F(PoolFixture, CloseAllEndsEverySession) {
  ASSERT_TRUE(pool.Open(ctx, {}));
  ASSERT_TRUE(pool.Open(ctx, {}));
  driver->dead.insert("s1");
  pool.CloseAll(ctx);
  EXPECT_TRUE(pool.List().empty());
  std::lock_guard lock(driver->mu);
  EXPECT_EQ(driver->closed, (std::vector<std::string>{"s1", "s2"}));
}

TEST(ActJSON, ReadsItsKeysAndWritesOnlyTheSetOnes) {
  auto v = base::json::parse(R"({"Kind":"click","x":3.5,"y":4,"ms":0,"extra":1})");
  ASSERT_TRUE(v);
  auto a = Act::fromJSON(*v);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->kind, "click");
  EXPECT_EQ(a->x, 3.5);
  EXPECT_EQ(base::json::encode(a->toJSON()), R"({"kind":"click","x":3.5,"y":4})");
  auto bad = base::json::parse(R"({"kind":"wait","ms":1.5})");
  EXPECT_FALSE(Act::fromJSON(*bad));
}

}  // namespace
}  // namespace runner::browserpool
