// A real runner holds the machine awake through logind on the system bus, here a stand-in on a
// private bus: the keep-awake switch takes an inhibitor lock and gives it back, a policy that is
// on at start holds from the start until the runner stops, and all the while the runner has no
// GLib loaded.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/json.h"
#include "tests/support/dbus/private_bus.h"
#include "tests/support/dbus/stand_in_logind.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/logged_process.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/eventually.h"
#include "tests/support/skip.h"

namespace {

using testsupport::eventually;

constexpr const char* kToken = "keep-awake-e2e-0123456789abcdef0123456789abcdef0123456789abcd";

class KeepAwake : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = testsupport::PrivateBus::start(&why);
    VEMORA_NEED_TOOL(bus_ != nullptr, why);
    logind_ = std::make_unique<testsupport::StandInLogind>(bus_->address());
    ASSERT_TRUE(logind_->serving());
    dir_ = testsupport::tempDir("keep-awake");
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/home/.vemora"));
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/ws"));
  }
  void TearDown() override {
    runner_.reset();
    logind_.reset();
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }

  // A runner whose system bus is the private one; true once it answers /healthz.
  bool start() {
    runner_ = std::make_unique<testsupport::LoggedProcess>(
        std::vector<std::string>{testsupport::runnerBin()},
        std::map<std::string, std::string>{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", dir_ + "/home"},
            {"WORKSPACES_DIR", dir_ + "/ws"},
            {"TERMINAL_ADDR", "127.0.0.1:0"},
            {"TERMINAL_TOKEN", kToken},
            {"RUNNER_PID_FILE", dir_ + "/runner.pid"},
            {"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()},
            // No Secret Service either: nothing may load GLib behind the test's back.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/no-bus"}});
    port_ = runner_->waitBoundPort();
    return port_ != 0 && eventually([&] { return send("GET", "/healthz").status == 200; });
  }

  base::http::ClientResponse send(const std::string& method, const std::string& path,
                                  std::string body = {}) {
    base::http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.headers = base::http::Headers{{"Authorization", std::string("Bearer ") + kToken}};
    req.body = std::move(body);
    auto r = client_.send(base::Context::background(), req);
    return r ? *r : base::http::ClientResponse{};
  }

  // The GLib family's libraries mapped into the runner.
  std::vector<std::string> glibMapped() {
    auto health = base::json::parse(send("GET", "/healthz").body);
    EXPECT_TRUE(health && (*health)["pid"].is_number_integer());
    if (!health || !(*health)["pid"].is_number_integer()) return {"no pid"};
    auto maps = base::fs::readFile("/proc/" + std::to_string((*health)["pid"].get<int>()) + "/maps",
                                   64 << 20);
    EXPECT_TRUE(maps);
    std::vector<std::string> out;
    for (const char* lib : {"libglib-2.0", "libgobject-2.0", "libgio-2.0", "libgmodule-2.0"}) {
      if (maps && maps->find(lib) != std::string::npos) out.push_back(lib);
    }
    return out;
  }

  std::unique_ptr<testsupport::PrivateBus> bus_;
  std::unique_ptr<testsupport::StandInLogind> logind_;
  std::unique_ptr<testsupport::LoggedProcess> runner_;
  std::string dir_;
  int port_ = 0;
  base::http::Client client_;
};

TEST_F(KeepAwake, TheSwitchTakesAndGivesBackAnIdleSleepLockWithoutGLib) {
  ASSERT_TRUE(start()) << runner_->log();
  EXPECT_EQ(glibMapped(), std::vector<std::string>{}) << "at start";
  EXPECT_TRUE(logind_->locks().empty());

  auto on = send("PUT", "/companion/awake", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  auto status = base::json::parse(on.body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["holding"], true) << on.body;
  EXPECT_EQ((*status)["supported"], true) << on.body;
  auto locks = logind_->locks();
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].what, "idle:sleep");
  EXPECT_EQ(locks[0].who, "Vemora");
  EXPECT_EQ(locks[0].mode, "block");
  EXPECT_FALSE(locks[0].released);
  EXPECT_EQ(glibMapped(), std::vector<std::string>{}) << "while holding";

  auto off = send("PUT", "/companion/awake", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(eventually([&] { return logind_->locks()[0].released; }));
  EXPECT_EQ(logind_->locks().size(), 1u);
}

TEST_F(KeepAwake, APolicyOnAtStartHoldsUntilTheRunnerStops) {
  ASSERT_TRUE(base::fs::writeFileAtomic(dir_ + "/home/.vemora/awake.json",
                                        R"({"enabled":true,"onBatteryToo":true})"));
  ASSERT_TRUE(start()) << runner_->log();
  EXPECT_TRUE(runner_->logHas("stay awake: on (holding=true")) << runner_->log();
  EXPECT_FALSE(runner_->logHas("cannot be held awake")) << runner_->log();
  auto locks = logind_->locks();
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].what, "idle:sleep");
  EXPECT_FALSE(locks[0].released);
  EXPECT_EQ(glibMapped(), std::vector<std::string>{});

  ASSERT_TRUE(runner_->proc().signal(SIGTERM));
  (void)runner_->proc().wait();
  EXPECT_TRUE(eventually([&] { return logind_->locks()[0].released; }));
}

}  // namespace
