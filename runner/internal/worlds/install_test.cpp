#include "runner/internal/worlds/install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs.h"
#include "runner/internal/worlds/world_fixture_test.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace runner::worlds {
namespace {

TEST(InstallPlan, FromRecipeOrLockfiles) {
  struct Case {
    std::vector<std::string> files;
    Recipe recipe;
    std::string tool;
    std::vector<Command> steps;
    std::string reason;
  };
  Recipe named;
  named.Install = {{"make", "deps"}};
  named.InstallSet = true;
  Recipe none;
  none.InstallSet = true;
  const std::string noLock =
      "no lockfile recognised in this project; name the command in .vemora/world.yml under "
      "`install:`";
  const Case cases[] = {
      {{"yarn.lock", "package.json", "go.mod", "Cargo.toml"},
       {},
       "yarn+go+cargo",
       {{"yarn", "install", "--frozen-lockfile"}, {"go", "mod", "download"}, {"cargo", "fetch"}},
       ""},
      {{"pnpm-lock.yaml", "package-lock.json"},
       {},
       "pnpm",
       {{"pnpm", "install", "--frozen-lockfile"}},
       ""},
      {{"package.json"}, {}, "npm", {{"npm", "install"}}, ""},
      {{"package-lock.json", "uv.lock"}, {}, "npm+uv", {{"npm", "ci"}, {"uv", "sync"}}, ""},
      {{"bun.lock"}, {}, "bun", {{"bun", "install"}}, ""},
      {{"package.json"}, named, "recipe", {{"make", "deps"}}, ""},
      {{"package.json"}, none, "", {}, "this project asked for no install step"},
      {{"README.md"}, {}, "", {}, noLock},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    for (const auto& f : c.files) ASSERT_TRUE(base::fs::writeFileAtomic(dir / f, "x"));
    InstallPlan plan = PlanInstall(dir.path(), c.recipe);
    EXPECT_EQ(plan.Tool, c.tool) << c.files.front();
    EXPECT_EQ(plan.Steps, c.steps) << c.files.front();
    EXPECT_EQ(plan.Reason, c.reason) << c.files.front();
  }
}

class InstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", std::string(VEMORA_SUPPORT_BIN) + ":" + base::envOr("PATH", "/usr/bin:/bin"));
    env_.set("FAKE_INSTALL_LOG", tmp_ / "installs.log");
    env_.set("HOME", tmp_.path());
  }
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv env_;
};

TEST_F(InstallRun, StepsRunInOrderWithTheWorldsVariables) {
  env_.set("FAKE_NPM_INSTALL", "env").unset("FAKE_GO_INSTALL").set("TERMINAL_TOKEN", "secret");
  InstallPlan plan{"npm+go", {{"npm", "ci"}, {}, {"go", "mod", "download"}}, ""};
  auto st = Install(bg, tmp_.path(), plan, {{"DB_PORT", "15400"}}, tmp_.path());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*base::fs::readFile(tmp_ / "installs.log"),
            tmp_.path() + "\tnpm ci\n" + tmp_.path() + "\tgo mod download\n");
  std::string env = *base::fs::readFile(tmp_ / "installs.log.npm.env");
  EXPECT_NE(env.find("\nDB_PORT=15400\n"), std::string::npos);
  EXPECT_EQ(env.find("TERMINAL_TOKEN"), std::string::npos);
}

TEST_F(InstallRun, AFailingStepKeepsTheLast400BytesOfItsOutput) {
  env_.set("FAKE_NPM_INSTALL", "big");
  InstallPlan plan{"npm", {{"npm", "ci"}, {"go", "mod", "download"}}, ""};
  auto st = Install(bg, tmp_.path(), plan, {}, tmp_.path());
  ASSERT_FALSE(st);
  std::string output = "BEGIN" + std::string(992, 'x') + "END";
  ASSERT_EQ(output.size(), 1000u);
  EXPECT_EQ(st.error().message(), "npm ci: exit status 1: …" + output.substr(600));
  EXPECT_EQ(*base::fs::readFile(tmp_ / "installs.log"), tmp_.path() + "\tnpm ci\n");
}

TEST_F(InstallRun, AMissingTool) {
  InstallPlan plan{"recipe", {{"no-such-installer-here", "go"}}, ""};
  auto st = Install(bg, tmp_.path(), plan, {}, tmp_.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "no-such-installer-here is not installed on this machine (or the runner cannot see "
            "it)");
}

// Background installs of a manager over real worktrees.
class ManagerInstall : public WorldFixture {
 protected:
  std::string node() { return project("repo", {{"package.json", "{}"}}); }
};

TEST_F(ManagerInstall, CreateInstallsInTheBackground) {
  auto w = manager_->Create(bg, node(), "deps");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->install, "running");
  EXPECT_EQ(w->installTool, "npm");
  manager_->WaitInstalls();
  auto got = manager_->Get(w->id);
  EXPECT_EQ(got->install, "done");
  EXPECT_EQ(got->installReason, "");
  EXPECT_EQ(lines(root_ + "/installs.log"), (std::vector<std::string>{"repo-deps\tnpm install"}));
}

TEST_F(ManagerInstall, AFailedInstallIsRecorded) {
  env_.set("FAKE_NPM_INSTALL", "fail").set("FAKE_INSTALL_TEXT", "ERESOLVE");
  auto w = manager_->Create(bg, node(), "deps");
  ASSERT_TRUE(w) << w.error().message();
  manager_->WaitInstalls();
  EXPECT_EQ(manager_->Get(w->id)->install, "failed");
  EXPECT_EQ(manager_->Get(w->id)->installReason, "npm install: exit status 1: ERESOLVE");
}

TEST_F(ManagerInstall, TheTimeLimitRecordsAFailure) {
  env_.set("FAKE_NPM_INSTALL", "hang");
  manager_->InstallLimit = std::chrono::milliseconds(300);
  auto w = manager_->Create(bg, node(), "slow");
  ASSERT_TRUE(w) << w.error().message();
  manager_->WaitInstalls();
  EXPECT_EQ(manager_->Get(w->id)->install, "failed");
  EXPECT_EQ(manager_->Get(w->id)->installReason, "install timed out after 300ms");
}

// An install function that holds each run until the test lets it go or its context ends.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int released = 0;
  std::vector<bool> canceled;

  InstallFunc func() {
    return [this](const base::Context& ctx, const std::string&, const InstallPlan&,
                  const Vars&) -> base::Status {
      auto reg = ctx.onCancel([this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      int me = started++;
      canceled.push_back(false);
      cv.notify_all();
      cv.wait(lock, [&] { return ctx.done() || released > me; });
      if (ctx.done()) {
        canceled[me] = true;
        return base::fail(base::Error("signal: killed"));
      }
      return {};
    };
  }
  void waitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void release(int n) {
    std::lock_guard lock(mu);
    released = n;
    cv.notify_all();
  }
};

TEST_F(ManagerInstall, ANewerInstallSupersedesAndADeleteStopsIt) {
  Gate gate;
  manager_->Install = gate.func();
  auto w = manager_->Create(bg, node(), "twice");
  ASSERT_TRUE(w) << w.error().message();
  gate.waitStarted(1);

  auto again = manager_->Reinstall(bg, w->id);
  ASSERT_TRUE(again.status) << again.status.error().message();
  EXPECT_EQ(again.world->install, "running");
  gate.waitStarted(2);
  // The first ends cancelled, writes nothing and leaves the newer one's entry in place.
  // A bool, not the vector's bit proxy: the proxy would be read after the lock is gone.
  ASSERT_TRUE(testsupport::eventually([&]() -> bool {
    std::lock_guard l(gate.mu);
    return gate.canceled[0];
  }));
  ASSERT_TRUE(testsupport::eventually([&] { return manager_->runningInstalls() == 1; }));
  EXPECT_EQ(manager_->Get(w->id)->install, "running");

  auto d = manager_->Delete(bg, w->id);
  ASSERT_TRUE(d.status) << d.status.error().message();
  manager_->WaitInstalls();
  {
    std::lock_guard l(gate.mu);
    EXPECT_TRUE(gate.canceled[1]);
  }
  EXPECT_TRUE(manager_->List()->empty());
}

TEST_F(ManagerInstall, ADeleteWaitsForTheCancelledInstallBeforeTheFolderGoes) {
  std::atomic<bool> started{false};
  manager_->Install = [&](const base::Context& ctx, const std::string& folder, const InstallPlan&,
                          const Vars&) -> base::Status {
    started = true;
    std::mutex mu;
    std::condition_variable cv;
    auto reg = ctx.onCancel([&] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ctx.done(); });
    }
    // Like a package manager killed mid-write, it leaves files behind as it goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)base::fs::makeDirAll(folder + "/node_modules/left");
    return base::fail(base::Error("signal: killed"));
  };
  auto w = manager_->Create(bg, node(), "gone");
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(testsupport::eventually([&] { return started.load(); }));
  auto d = manager_->Delete(bg, w->id);
  ASSERT_TRUE(d.status) << d.status.error().message();
  EXPECT_FALSE(base::fs::stat(w->path)) << "the install wrote into the removed folder";
  manager_->WaitInstalls();
  // A delete that had not waited would see the folder written again only now.
  EXPECT_FALSE(base::fs::stat(w->path)) << "the install wrote into the removed folder";
}

TEST_F(ManagerInstall, TheNewerInstallsOutcomeStands) {
  Gate gate;
  manager_->Install = gate.func();
  auto w = manager_->Create(bg, node(), "done");
  ASSERT_TRUE(w) << w.error().message();
  gate.waitStarted(1);
  ASSERT_TRUE(manager_->Reinstall(bg, w->id).status);
  gate.waitStarted(2);
  gate.release(2);
  manager_->WaitInstalls();
  EXPECT_EQ(manager_->Get(w->id)->install, "done");
  std::lock_guard l(gate.mu);
  EXPECT_TRUE(gate.canceled[0]);
  EXPECT_FALSE(gate.canceled[1]);
}

TEST_F(ManagerInstall, ReinstallPlansAfresh) {
  auto w = manager_->Create(bg, repo("repo"), "later");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->install, "skipped");
  write("home/.vemora/worlds/repo-later/.vemora/world.yml", "install: []\n");
  auto again = manager_->Reinstall(bg, w->id);
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.world->installReason, "this project asked for no install step");
  write("home/.vemora/worlds/repo-later/.vemora/world.yml", "install: {x: 1}\n");
  again = manager_->Reinstall(bg, w->id);
  ASSERT_FALSE(again.status);
  EXPECT_EQ(manager_->Get(w->id)->installReason, "this project asked for no install step");
  auto missing = manager_->Reinstall(bg, "nope");
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(missing.status.error().is(ErrNoSuchWorld));
}

}  // namespace
}  // namespace runner::worlds
