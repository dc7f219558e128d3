#include "runner/internal/wake/keeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/eventually.h"

namespace runner::wake {
namespace {

using namespace std::chrono_literals;

// A temporary home folder for each test, removed afterwards.
class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "wake-keeper-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    path_ = DefaultPolicyPath(home_);
  }
  void TearDown() override { (void)base::fs::removeAll(home_); }

  void writePolicyFile(std::string_view text) {
    ASSERT_TRUE(base::fs::makePrivateDir(base::fs::dirName(path_)));
    ASSERT_TRUE(base::fs::writePrivateFile(path_, text));
  }

  // Counts the hold the keeper takes and lets go.
  struct Counter {
    std::atomic<int> acquired{0};
    std::atomic<int> released{0};
    std::atomic<int> lidOn{0};
    std::atomic<int> lidOff{0};
    int holders() const { return acquired - released; }
  };
  KeeperHooks counting(Counter& c, base::Duration tick = 1h) {
    KeeperHooks h;
    h.tick = tick;
    h.acquire = [&c] { ++c.acquired; };
    h.release = [&c] { ++c.released; };
    return h;
  }

  std::string home_;
  std::string path_;
};

using testsupport::eventually;

TEST_F(KeeperTest, DefaultPolicyPathFollowsHome) {
  EXPECT_EQ(path_, home_ + "/.vemora/awake.json");
  EXPECT_EQ(DefaultPolicyPath(""), "");
}

TEST_F(KeeperTest, StatusWithoutPolicyFile) {
  Keeper k(path_);
  k.WithBusy([] { return int64_t{3}; });
  k.Start();
  Status s = k.Status();
  EXPECT_FALSE(s.Enabled);
  EXPECT_FALSE(s.OnBatteryToo);
  EXPECT_FALSE(s.LidGuard);
  EXPECT_FALSE(s.Holding);
  EXPECT_FALSE(s.Supported);
  EXPECT_FALSE(s.LidGuardInstalled);
  EXPECT_FALSE(s.LidGuardArmed);
  EXPECT_TRUE(s.OnAC);
  EXPECT_EQ(s.Busy, 3);
  // No permission is shown to be set up, and no reason is given without a platform.
  EXPECT_EQ(s.LidGuardCommand, "");
  EXPECT_EQ(s.LidNote, "");
  EXPECT_EQ(s.SupportNote, "");
  EXPECT_EQ(base::json::encode(s.toJSON()),
            "{\"enabled\":false,\"onBatteryToo\":false,\"lidGuard\":false,\"holding\":false,"
            "\"onAC\":true,\"supported\":false,\"lidGuardInstalled\":false,"
            "\"lidGuardArmed\":false,\"busy\":3}");
  EXPECT_FALSE(base::fs::stat(path_).has_value()) << "reading must not create the file";
}

TEST_F(KeeperTest, BusyIsZeroBeforeWithBusy) {
  Keeper k(path_);
  EXPECT_EQ(k.Status().Busy, 0);
}

TEST_F(KeeperTest, SetSavesAndHoldsAtOnce) {
  Counter c;
  Keeper k(path_, counting(c));
  k.Start();
  Status s = *k.Set(true, false, false);
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.Holding);
  EXPECT_EQ(c.holders(), 1);

  auto text = base::fs::readFile(path_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"enabled\":true,\"onBatteryToo\":false,\"lidGuard\":false}");
  auto fileInfo = base::fs::stat(path_);
  ASSERT_TRUE(fileInfo.has_value());
  EXPECT_EQ(fileInfo->mode, 0600u);
  auto dirInfo = base::fs::stat(base::fs::dirName(path_));
  ASSERT_TRUE(dirInfo.has_value());
  EXPECT_EQ(dirInfo->mode, 0700u);

  s = *k.Set(false, false, false);
  EXPECT_FALSE(s.Holding);
  EXPECT_EQ(c.holders(), 0);
  EXPECT_EQ(c.acquired, 1);
  EXPECT_EQ(c.released, 1);
}

TEST_F(KeeperTest, PolicyRoundTrip) {
  const Policy cases[] = {
      {false, false, false}, {true, false, false}, {true, true, false},
      {true, true, true},    {false, true, true},  {false, false, true},
  };
  for (const Policy& p : cases) {
    {
      Keeper k(path_);
      k.Set(p.Enabled, p.OnBatteryToo, p.LidGuard);
    }
    EXPECT_EQ(loadPolicy(path_), p);
    Keeper again(path_);
    Status s = again.Status();
    EXPECT_EQ(static_cast<const Policy&>(s), p);
  }
}

TEST_F(KeeperTest, PolicyFileContentsAsRead) {
  struct Case {
    const char* name;
    const char* text;
    Policy want;
  };
  const Case cases[] = {
      {"all three", R"({"enabled":true,"onBatteryToo":true,"lidGuard":true})", {true, true, true}},
      {"missing members are false", R"({"enabled":true})", {true, false, false}},
      {"null member is false", R"({"enabled":true,"lidGuard":null})", {true, false, false}},
      {"unknown members ignored", R"({"enabled":true,"colour":"red"})", {true, false, false}},
      {"names match without case", R"({"ENABLED":true,"onbatterytoo":true})", {true, true, false}},
      {"later member wins", R"({"enabled":true,"enabled":false})", {false, false, false}},
      {"null document", "null", {}},
      {"not JSON", "keep me awake", {}},
      {"empty file", "", {}},
      {"enabled as text", R"({"enabled":"true"})", {}},
      {"number member", R"({"enabled":true,"lidGuard":1})", {}},
      {"array", "[true,true,true]", {}},
      {"trailing data", R"({"enabled":true} {"enabled":true})", {}},
      {"truncated", R"({"enabled":tr)", {}},
  };
  for (const Case& c : cases) {
    writePolicyFile(c.text);
    EXPECT_EQ(loadPolicy(path_), c.want) << c.name;
    Keeper k(path_);
    EXPECT_EQ(static_cast<const Policy&>(k.Status()), c.want) << c.name;
  }
}

TEST_F(KeeperTest, MissingOrEmptyPathReadsAllOff) {
  EXPECT_EQ(loadPolicy(""), Policy{});
  EXPECT_EQ(loadPolicy(path_), Policy{});
  EXPECT_EQ(loadPolicy(home_), Policy{}) << "a folder is not a policy";
}

TEST_F(KeeperTest, EmptyPathKeepsPolicyInMemoryOnly) {
  Counter c;
  Keeper k("", counting(c));
  k.Start();
  Status s = *k.Set(true, true, false);
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.Holding);
  EXPECT_FALSE(base::fs::stat(base::fs::join(home_, ".vemora")).has_value());
}

TEST_F(KeeperTest, WriteFailureKeepsPolicyInForce) {
  // The policy's folder is a plain file, so neither the folder nor the file can be made.
  std::string blocker = base::fs::join(home_, "blocker");
  ASSERT_TRUE(base::fs::writePrivateFile(blocker, "x"));
  Counter c;
  Keeper k(base::fs::join(blocker, "awake.json"), counting(c));
  k.Start();
  auto set = k.Set(true, false, false);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message().starts_with("keep-awake policy not saved: "))
      << set.error().message();
  Status s = k.Status();
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.Holding);
  EXPECT_EQ(c.holders(), 1);
  EXPECT_FALSE(savePolicy(base::fs::join(blocker, "awake.json"), {}));
}

TEST_F(KeeperTest, SaveTightensLooseMode) {
  writePolicyFile("{}");
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  Keeper k(path_);
  k.Set(true, false, true);
  auto info = base::fs::stat(path_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(loadPolicy(path_), (Policy{true, false, true}));
}

TEST_F(KeeperTest, PowerSourceDecidesTheHold) {
  struct Case {
    const char* name;
    bool onAC;
    Policy policy;
    bool holding;
  };
  const Case cases[] = {
      {"mains, on", true, {true, false, false}, true},
      {"battery, mains only", false, {true, false, false}, false},
      {"battery, battery too", false, {true, true, false}, true},
      {"mains, off", true, {false, true, true}, false},
      {"battery, off", false, {false, true, false}, false},
  };
  for (const Case& c : cases) {
    Counter n;
    KeeperHooks h = counting(n);
    h.onAC = [ac = c.onAC] { return ac; };
    Keeper k(path_, h);
    k.Start();
    Status s = *k.Set(c.policy.Enabled, c.policy.OnBatteryToo, c.policy.LidGuard);
    EXPECT_EQ(s.Holding, c.holding) << c.name;
    EXPECT_EQ(s.OnAC, c.onAC) << c.name;
    EXPECT_EQ(n.holders(), c.holding ? 1 : 0) << c.name;
  }
}

TEST_F(KeeperTest, StartAppliesTheSavedPolicy) {
  writePolicyFile(R"({"enabled":true,"onBatteryToo":false,"lidGuard":false})");
  Counter c;
  Keeper k(path_, counting(c));
  EXPECT_FALSE(k.Status().Holding) << "nothing is held before Start";
  EXPECT_EQ(c.acquired, 0);
  k.Start();
  EXPECT_TRUE(k.Status().Holding);
  k.Start();
  EXPECT_EQ(c.acquired, 1) << "a second Start does nothing";
}

TEST_F(KeeperTest, TickNoticesPowerChanges) {
  std::atomic<bool> ac{true};
  Counter c;
  KeeperHooks h = counting(c, 2ms);
  h.onAC = [&ac] { return ac.load(); };
  Keeper k(path_, h);
  k.Start();
  ASSERT_TRUE(k.Set(true, false, false)->Holding);
  ac = false;
  EXPECT_TRUE(eventually([&] { return !k.Status().Holding; }));
  EXPECT_EQ(c.holders(), 0);
  ac = true;
  EXPECT_TRUE(eventually([&] { return k.Status().Holding; }));
  EXPECT_EQ(c.holders(), 1);
  k.Stop();
  EXPECT_EQ(c.holders(), 0);
}

TEST_F(KeeperTest, StopReleasesOnceAndStartBeginsAfresh) {
  Counter c;
  Keeper k(path_, counting(c));
  k.Start();
  k.Set(true, false, false);
  k.Stop();
  EXPECT_EQ(c.released, 1);
  EXPECT_FALSE(k.Status().Holding);
  k.Stop();
  EXPECT_EQ(c.released, 1) << "a second Stop does nothing";
  k.Start();
  EXPECT_TRUE(k.Status().Holding);
  EXPECT_EQ(c.acquired, 2);
}

TEST_F(KeeperTest, DestructionLetsTheHoldGo) {
  Counter c;
  {
    Keeper k(path_, counting(c, 1ms));
    k.Start();
    k.Set(true, true, false);
  }
  EXPECT_EQ(c.acquired, 1);
  EXPECT_EQ(c.released, 1);
}

TEST_F(KeeperTest, SetOnStoppedKeeperSavesButHoldsNothing) {
  Counter c;
  Keeper k(path_, counting(c));
  Status s = *k.Set(true, false, false);
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.Holding);
  EXPECT_EQ(c.acquired, 0);
  EXPECT_EQ(loadPolicy(path_), (Policy{true, false, false}));
  k.Start();
  k.Stop();
  k.Set(true, true, false);
  EXPECT_EQ(c.holders(), 0) << "a Set after Stop must not take a hold nobody lets go";
}

TEST_F(KeeperTest, OwnHoldCountsWithoutHooks) {
  Keeper k(path_, KeeperHooks{.tick = 1h});
  k.Start();
  EXPECT_TRUE(k.Set(true, false, false)->Holding);
  EXPECT_FALSE(k.Set(false, false, false)->Holding);
}

TEST_F(KeeperTest, LidGuardOnThisBuildNeverArms) {
  std::atomic<int64_t> busy{1};
  Keeper k(path_, KeeperHooks{.tick = 2ms});
  k.WithBusy([&busy] { return busy.load(); }).Start();
  Status s = *k.Set(true, false, true);
  EXPECT_FALSE(s.LidGuardArmed);
  EXPECT_FALSE(s.LidGuardInstalled);
  EXPECT_FALSE(s.Supported);
  EXPECT_EQ(s.LidNote, "");
  EXPECT_EQ(s.Busy, 1);
}

TEST_F(KeeperTest, LidGuardRetriesFailedSwitchEveryApply) {
  std::atomic<int> tries{0};
  std::atomic<int> checks{0};
  KeeperHooks h;
  h.tick = 2ms;
  h.setLid = [&tries](bool) -> base::Status {
    ++tries;
    return base::fail(LidError("no switch here"));
  };
  h.lidInstalled = [&checks] {
    ++checks;
    return true;
  };
  Keeper k(path_, h);
  k.WithBusy([] { return int64_t{2}; }).Start();
  Status s = *k.Set(true, false, true);
  EXPECT_FALSE(s.LidGuardArmed);
  EXPECT_TRUE(s.LidGuardInstalled);
  int after = tries;
  EXPECT_GE(after, 1);
  EXPECT_TRUE(eventually([&] { return tries > after + 2; })) << "each tick tries again";
  EXPECT_GT(checks, 0);
}

TEST_F(KeeperTest, LidGuardFollowsPolicyAndBusyFigure) {
  std::atomic<int64_t> busy{0};
  std::atomic<int> on{0};
  std::atomic<int> off{0};
  KeeperHooks h;
  h.tick = 2ms;
  h.setLid = [&](bool v) -> base::Status {
    ++(v ? on : off);
    return {};
  };
  h.lidInstalled = [] { return true; };
  Keeper k(path_, h);
  k.WithBusy([&busy] { return busy.load(); }).Start();

  Status s = *k.Set(true, false, true);
  EXPECT_FALSE(s.LidGuardArmed) << "idle: no need for the guard";
  EXPECT_EQ(on, 0);

  busy = 1;
  EXPECT_TRUE(eventually([&] { return k.Status().LidGuardArmed; }));
  EXPECT_EQ(on, 1) << "armed once, not at every tick";

  busy = 0;
  EXPECT_TRUE(eventually([&] { return !k.Status().LidGuardArmed; }));
  EXPECT_EQ(off, 1);

  busy = 3;
  EXPECT_TRUE(eventually([&] { return k.Status().LidGuardArmed; }));
  s = *k.Set(true, false, false);
  EXPECT_FALSE(s.LidGuardArmed) << "switching the guard off disarms at once";
  EXPECT_EQ(off, 2);

  k.Set(true, false, true);
  EXPECT_TRUE(k.Status().LidGuardArmed);
  k.Stop();
  EXPECT_FALSE(k.Status().LidGuardArmed);
  EXPECT_EQ(off, 3) << "Stop switches lid sleep back";
}

TEST_F(KeeperTest, LidGuardNeedsKeepAwakeEnabled) {
  std::atomic<int> calls{0};
  KeeperHooks h;
  h.setLid = [&calls](bool) -> base::Status {
    ++calls;
    return {};
  };
  Keeper k(path_, h);
  k.WithBusy([] { return int64_t{5}; }).Start();
  Status s = *k.Set(false, false, true);
  EXPECT_FALSE(s.LidGuardArmed);
  EXPECT_EQ(calls, 0);
}

TEST_F(KeeperTest, NewKeeperSharesOneKeeper) {
  writePolicyFile(R"({"lidGuard":true})");
  std::shared_ptr<Keeper> k = NewKeeper(path_);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->path(), path_);
  EXPECT_TRUE(k->Status().LidGuard);
}

TEST(PowerTest, ThisBuildHasNoPowerControl) {
  EXPECT_TRUE(OnACPower());
  EXPECT_FALSE(LidGuardInstalled());
  EXPECT_FALSE(Supported());
  for (bool v : {true, false}) {
    base::Status st = SetLidGuard(v);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(kLidError));
    EXPECT_EQ(st.error().message(), "this system has no lid sleep switch");
  }
  int hooks = 0;
  WatchPower(
      base::Context::background(), [&hooks] { ++hooks; }, [&hooks] { ++hooks; });
  EXPECT_EQ(hooks, 0);
}

TEST(PolicyTest, DecodeRefusesNonObjects) {
  for (const char* text : {"[]", "\"on\"", "true", "3"}) {
    auto v = base::json::parse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(decodePolicy(*v).has_value()) << text;
  }
  EXPECT_EQ(base::json::encode(Policy{true, false, true}.toJSON()),
            R"({"enabled":true,"onBatteryToo":false,"lidGuard":true})");
}

}  // namespace
}  // namespace runner::wake
