#include "desktop/src/runner_link/runner_watch.h"

#include <gtest/gtest.h>

#include "desktop/src/shell/headless_app.h"
#include "tests/support/fake_runner.h"
#include "tests/support/tempdir.h"

namespace desktop::runner_link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A runner state on its own app whose sleeps are recorded and may act on the world.
struct Harness {
  testsupport::TempDir tmp;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(size_t)> onSleep;  // with the count of sleeps so far
  shell::HeadlessApp app{shell::Builder{}, shell::AppConfig{}};
  std::shared_ptr<RunnerState> state;

  explicit Harness(const std::string& address) {
    state = std::make_shared<RunnerState>(
        "tok", "https://web.example", fs::path(tmp.path()) / "app" / "workspaces",
        RunnerHost(address,
                   [this](std::chrono::milliseconds d) {
                     size_t n;
                     {
                       std::lock_guard lock(mu);
                       sleeps.push_back(d);
                       n = sleeps.size();
                     }
                     if (onSleep) onSleep(n);
                   }),
        base::Environment{{"HOME", tmp.path() + "/home"}, {"PATH", "/usr/bin:/bin"}});
    app.states().manage(state);
  }
  ~Harness() { state->threads.join(); }
};

TEST(RunnerRestart, AGenerationRaisedDuringTheBackOffStartsNothing) {
  testsupport::FakeRunner fake;
  Harness h(fake.address());
  h.onSleep = [&](size_t) { h.state->generation.fetch_add(1); };
  h.state->restart_streak = 3;
  ::testing::internal::CaptureStderr();
  spawn_runner_restart(h.app, 0);
  h.state->threads.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::milliseconds>{16s}));
  EXPECT_EQ(h.state->restart_streak.load(), 3u);
  EXPECT_EQ(fake.count("/runner/upgrade"), 0);
}

TEST(RunnerRestart, AnOlderGenerationEndsAtOnce) {
  testsupport::FakeRunner fake;
  Harness h(fake.address());
  h.state->generation = 2;
  spawn_runner_restart(h.app, 1);
  spawn_adopted_runner_watch(h.app, h.state, 1);
  h.state->threads.join();
  // The restart thread checks before its back-off, the watch after its first pause.
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::milliseconds>{2s}));
}

TEST(AdoptedRunnerWatch, AnsweringRunnerIsLeftAloneUntilTheGenerationMoves) {
  testsupport::FakeRunner fake;
  fake.health(R"({"ok":true,"build":"0.7.84"})");
  Harness h(fake.address());
  h.onSleep = [&](size_t n) {
    if (n == 4) h.state->generation.fetch_add(1);
  };
  ::testing::internal::CaptureStderr();
  spawn_adopted_runner_watch(h.app, h.state, 0);
  h.state->threads.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(h.sleeps, std::vector<std::chrono::milliseconds>(4, 2s));
  EXPECT_EQ(fake.count("/healthz"), 3);
  EXPECT_EQ(fake.count("/runner/upgrade"), 0);
}

TEST(ReplaceRunner, AnAcceptedUpgradeKeepsGenerationAndChild) {
  testsupport::FakeRunner fake;
  fake.always("/runner/upgrade", {202, R"({"replacing":true,"shells":2})"});
  Harness h(fake.address());
  h.state->runner_ready = true;
  {
    std::lock_guard lock(h.state->pair_code_mu);
    h.state->pair_code = "code";
  }
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(replace_runner(h.app, *h.state));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("runner: asked it to replace itself in place — shells keep running\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(h.state->generation.load(), 0u);
  EXPECT_FALSE(h.state->runner_ready.load());
  EXPECT_EQ(h.state->pair_code, "code");
}

}  // namespace
}  // namespace desktop::runner_link
