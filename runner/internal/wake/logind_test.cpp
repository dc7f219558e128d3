#include "runner/internal/wake/logind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/dbus/private_bus.h"
#include "tests/support/dbus/stand_in_logind.h"
#include "tests/support/eventually.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::wake {
namespace {

using testsupport::eventually;
using testsupport::StandInLogind;

class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = testsupport::PrivateBus::start(&why);
    VEMORA_NEED_TOOL(bus_ != nullptr, why);
    policy_ = tmp_.path() + "/awake.json";
  }
  // A keeper on logind at `address`, on mains power by an empty supplies folder.
  std::shared_ptr<Keeper> keeper(const std::string& address) {
    KeeperHooks hooks = LogindHooks(NewLogind({address, tmp_.path() + "/no-supplies"}));
    hooks.tick = std::chrono::hours(1);
    return NewKeeper(policy_, std::move(hooks));
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<testsupport::PrivateBus> bus_;
  std::string policy_;
};

TEST_F(LogindTest, TheHoldIsAnIdleSleepLockTakenAndLetGoWithIt) {
  StandInLogind logind(bus_->address());
  ASSERT_TRUE(logind.serving());
  auto k = keeper(bus_->address());
  k->Start();
  EXPECT_TRUE(logind.locks().empty());
  Status s = k->Set(true, false, false).value();
  EXPECT_TRUE(s.Holding);
  EXPECT_TRUE(s.Supported);
  EXPECT_EQ(base::json::encode(s.toJSON()),
            R"({"enabled":true,"onBatteryToo":false,"lidGuard":false,"holding":true,"onAC":true,)"
            R"("supported":true,"lidGuardInstalled":false,"lidGuardArmed":false,"busy":0})");
  auto locks = logind.locks();
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].what, "idle:sleep");
  EXPECT_EQ(locks[0].who, "Vemora");
  EXPECT_EQ(locks[0].mode, "block");
  EXPECT_FALSE(locks[0].released);

  ASSERT_TRUE(k->Set(true, true, false));  // still held: no second lock
  EXPECT_EQ(logind.locks().size(), 1u);
  ASSERT_TRUE(k->Set(false, false, false));
  EXPECT_TRUE(eventually([&] { return logind.locks()[0].released; }));

  ASSERT_TRUE(k->Set(true, false, false));
  ASSERT_EQ(logind.locks().size(), 2u);
  EXPECT_FALSE(logind.locks()[1].released);
  k->Stop();
  EXPECT_TRUE(eventually([&] { return logind.locks()[1].released; }));
}

TEST_F(LogindTest, TheLidGuardTakesAndDropsALidSwitchLockOfItsOwn) {
  StandInLogind logind(bus_->address());
  ASSERT_TRUE(logind.serving());
  std::atomic<int64_t> busy{1};
  auto k = keeper(bus_->address());
  k->WithBusy([&busy] { return busy.load(); });
  k->Start();
  Status s = k->Set(true, false, true).value();
  EXPECT_TRUE(s.LidGuardArmed);
  EXPECT_TRUE(s.LidGuardInstalled);
  EXPECT_TRUE(s.LidGuardCommand.empty());
  EXPECT_EQ(base::json::encode(s.toJSON()).find("lidGuardCommand"), std::string::npos);
  auto locks = logind.locks();
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0].what, "idle:sleep");
  EXPECT_EQ(locks[1].what, "handle-lid-switch");
  EXPECT_EQ(locks[1].mode, "block");

  busy = 0;
  s = k->Set(true, false, true).value();
  EXPECT_FALSE(s.LidGuardArmed);
  EXPECT_TRUE(eventually([&] { return logind.locks()[1].released; }));
  EXPECT_FALSE(logind.locks()[0].released) << "the hold stays while the policy is on";

  busy = 3;
  EXPECT_TRUE(k->Set(true, false, true).value().LidGuardArmed);
  ASSERT_EQ(logind.locks().size(), 3u);
  k->Stop();
  EXPECT_TRUE(eventually([&] {
    auto l = logind.locks();
    return l[0].released && l[2].released;
  }));
}

TEST_F(LogindTest, PrepareForSleepCallsTheHooksUntilTheContextEnds) {
  StandInLogind logind(bus_->address());
  ASSERT_TRUE(logind.serving());
  auto l = NewLogind({bus_->address(), tmp_.path()});
  std::atomic<int> slept{0}, woke{0};
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread watch([&, ctx = ctx] {
    l->WatchPower(
        ctx, [&] { ++slept; }, [&] { ++woke; });
  });
  // The watch hears only signals sent after it subscribed, which it does not announce.
  EXPECT_TRUE(eventually([&] {
    logind.prepareForSleep(true);
    return slept > 0;
  }));
  EXPECT_EQ(woke, 0);
  EXPECT_TRUE(eventually([&] {
    logind.prepareForSleep(false);
    return woke > 0;
  }));
  cancel();
  watch.join();
}

TEST_F(LogindTest, WithoutLogindNothingIsSupportedAndTheReasonSays) {
  struct Case {
    const char* name;
    std::string address;
    std::string reasonStart;
  };
  const Case cases[] = {
      {"no bus known", "", "no system bus is known"},
      {"no bus there", "unix:path=" + tmp_.path() + "/no-bus",
       "the system bus \"unix:path=" + tmp_.path() + "/no-bus\" cannot be reached: "},
      {"a bus without logind", bus_->address(), "logind does not answer on the system bus: "},
  };
  for (const Case& c : cases) {
    auto k = keeper(c.address);
    k->Start();
    Status s = k->Set(true, false, true).value();
    EXPECT_FALSE(s.Supported) << c.name;
    EXPECT_TRUE(s.SupportNote.starts_with(c.reasonStart)) << c.name << ": " << s.SupportNote;
    EXPECT_FALSE(s.LidGuardInstalled) << c.name;
    EXPECT_NE(base::json::encode(s.toJSON()).find("\"supportNote\":"), std::string::npos);
    k->Stop();
  }
  // Without a bus the watch has nothing to hear and returns at once.
  auto none = NewLogind({"", tmp_.path()});
  none->WatchPower(
      base::Context::background(), [] {}, [] {});
}

TEST(OnMainsPower, BatteryOnlyWhenOneDischargesAndNothingElseIsOnline) {
  testsupport::TempDir tmp;
  struct Supply {
    const char* name;
    const char* type;
    const char* online;  // null: no such file
    const char* status;
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    bool mains;
  };
  const Case cases[] = {
      {"no supplies", {}, true},
      {"mains online",
       {{"AC", "Mains", "1", nullptr}, {"BAT0", "Battery", nullptr, "Charging"}},
       true},
      {"on battery",
       {{"AC", "Mains", "0", nullptr}, {"BAT0", "Battery", nullptr, "Discharging"}},
       false},
      {"battery only, discharging", {{"BAT0", "Battery", nullptr, "Discharging\n"}}, false},
      {"battery full, no adapter listed", {{"BAT0", "Battery", nullptr, "Full"}}, true},
      {"usb-c power",
       {{"ucsi", "USB", "1\n", nullptr}, {"BAT1", "Battery", nullptr, "Discharging"}},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string dir = tmp.path() + "/" + std::to_string(n++);
    ASSERT_TRUE(base::fs::makeDirAll(dir, 0700));
    for (const Supply& s : c.supplies) {
      std::string d = dir + "/" + s.name;
      ASSERT_TRUE(base::fs::makeDirAll(d, 0700));
      ASSERT_TRUE(base::fs::writeFileAtomic(d + "/type", std::string(s.type) + "\n", 0600));
      if (s.online) {
        ASSERT_TRUE(base::fs::writeFileAtomic(d + "/online", s.online, 0600));
      }
      if (s.status) {
        ASSERT_TRUE(base::fs::writeFileAtomic(d + "/status", s.status, 0600));
      }
    }
    EXPECT_EQ(OnMainsPower(dir), c.mains) << c.name;
  }
  EXPECT_TRUE(OnMainsPower(tmp.path() + "/missing"));
}

}  // namespace
}  // namespace runner::wake
