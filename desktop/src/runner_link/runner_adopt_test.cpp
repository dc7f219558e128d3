#include "desktop/src/runner_link/runner_adopt.h"

#include <gtest/gtest.h>

#include "desktop/src/shell/headless_app.h"
#include "tests/support/fake_runner.h"
#include "tests/support/tempdir.h"

namespace desktop::runner_link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Sleeps {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> taken;
  RunnerSleep fn() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      taken.push_back(d);
    };
  }
};

TEST(AdoptRunner, VerdictByTheReportedBuild) {
  struct Case {
    const char* name;
    std::string health;
    ResidentVerdict want;
  };
  const Case cases[] = {
      {"same build", R"({"ok":true,"build":"0.7.84","busy":5})", ResidentAdopt{}},
      {"dev", R"({"ok":true,"build":"dev"})", ResidentAdopt{}},
      {"newer counts as older, idle", R"({"ok":true,"build":"0.9.0","busy":0,"liveShells":0})",
       ResidentOlderIdle{}},
      {"older busy", R"({"ok":true,"build":"0.7.80","busy":1})", ResidentOlderBusy{"0.7.80", 1}},
      {"no build, busy 2", R"({"ok":true,"busy":2})", ResidentOlderBusy{"before 0.7.49", 2}},
      {"live shells count", R"({"ok":true,"build":"0.7.1","busy":0,"liveShells":3})",
       ResidentOlderBusy{"0.7.1", 3}},
      {"a build of another type", R"({"ok":true,"build":84})", ResidentOlderIdle{}},
      {"a fractional figure", R"({"ok":true,"build":"0.7.1","busy":1.5})", ResidentOlderIdle{}},
  };
  testsupport::TempDir tmp;
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.health(c.health);
    EXPECT_EQ(adopt_runner(RunnerHost(fake.address()), "tok", fs::path(tmp.path()) / "workspaces",
                           "0.7.84"),
              c.want);
  }
}

TEST(AdoptRunner, NothingAnswersAndNothingListens) {
  testsupport::TempDir tmp;
  testsupport::FakeRunner fake;
  std::string addr = fake.address();
  fake.stop();
  EXPECT_EQ(adopt_runner(RunnerHost(addr), "tok", fs::path(tmp.path()) / "workspaces", "0.7.84"),
            ResidentVerdict(ResidentNotFound{}));
}

TEST(WaitForRunnerBuild, PassesAndOutcomes) {
  struct Case {
    const char* name;
    std::function<testsupport::FakeRunner::Answer(int)> health;
    bool silent;
    std::optional<std::string> want;
    size_t passes;
  };
  auto build = [](const std::string& b) {
    return testsupport::FakeRunner::Answer{200, R"({"ok":true,"build":")" + b + R"("})"};
  };
  const Case cases[] = {
      {"stayed on its build", [&](int) { return build("0.7.80"); }, false, "0.7.80", 10},
      {"replaced at the third pass",
       [&](int n) { return n < 2 ? build("0.7.80") : build("0.7.84"); }, false, std::nullopt, 3},
      {"silent in every pass", {}, true, std::nullopt, 10},
      {"answered once without a build, then silent",
       [](int n) {
         return n == 0 ? testsupport::FakeRunner::Answer{200, R"({"ok":true})"}
                       : testsupport::FakeRunner::Answer{500, "down"};
       },
       false, "before 0.7.49", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeRunner fake;
    if (c.health) fake.on("/healthz", c.health);
    std::string addr = fake.address();
    if (c.silent) fake.stop();
    Sleeps sleeps;
    EXPECT_EQ(wait_for_runner_build(RunnerHost(addr, sleeps.fn()), "tok", "0.7.84"), c.want);
    EXPECT_EQ(sleeps.taken, std::vector<std::chrono::milliseconds>(c.passes, 300ms));
  }
}

TEST(RequestRunnerUpgrade, OnlyA202IsAccepted) {
  testsupport::FakeRunner fake;
  RunnerHost host(fake.address());
  fake.always("/runner/upgrade", {202, R"({"replacing":true,"shells":1})"});
  EXPECT_TRUE(request_runner_upgrade(host, "tok"));
  fake.always("/runner/upgrade", {501, R"({"error":"no_upgrade"})"});
  EXPECT_FALSE(request_runner_upgrade(host, "tok"));
  fake.always("/runner/upgrade", {200, "{}"});
  EXPECT_FALSE(request_runner_upgrade(host, "tok"));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  fake.stop();
  EXPECT_FALSE(request_runner_upgrade(host, "tok"));
}

TEST(StaleRunnerPayload, BuildAppBusy) {
  EXPECT_EQ(base::json::encode(stale_runner_payload("before 0.7.49", "0.7.84", 2)),
            R"({"build":"before 0.7.49","app":"0.7.84","busy":2})");
}

// The start-up decision where it keeps a resident: what it prints and whether a notice follows.
TEST(SettleRunnerAtStart, KeptResidents) {
  struct Case {
    const char* name;
    std::string health;
    std::optional<int> upgrade;  // status of /runner/upgrade; none: not asked
    std::function<testsupport::FakeRunner::Answer(int)> after;  // health after an upgrade
    std::vector<std::string> lines;
    std::optional<std::string> stale;
  };
  auto health = [](std::string body) {
    return [body](int) { return testsupport::FakeRunner::Answer{200, body}; };
  };
  const Case cases[] = {
      {"same build",
       R"({"ok":true,"build":"0.7.84"})",
       std::nullopt,
       {},
       {"runner: adopting the live one on 7681"},
       std::nullopt},
      {"dev",
       R"({"ok":true,"build":"dev","busy":9})",
       std::nullopt,
       {},
       {"runner: adopting the live one on 7681"},
       std::nullopt},
      {"older and busy",
       R"({"ok":true,"busy":2})",
       std::nullopt,
       {},
       {"runner: resident before 0.7.49 is older than the app, busy with 2 piece(s) of work — "
        "adopting",
        "runner: adopting the live one on 7681"},
       R"({"build":"before 0.7.49","app":"0.7.84","busy":2})"},
      {"accepted but stayed",
       R"({"ok":true,"build":"0.7.80"})",
       202,
       health(R"({"ok":true,"build":"0.7.80"})"),
       {"runner: resident is from an older build — asked it to replace itself in place",
        "runner: it stayed on 0.7.80 — keeping it, work is worth more than the version",
        "runner: adopting the live one on 7681"},
       R"({"build":"0.7.80","app":"0.7.84","busy":0})"},
      {"accepted and silent",
       R"({"ok":true,"build":"0.7.80"})",
       202,
       [](int) {
         return testsupport::FakeRunner::Answer{200, "not json"};
       },
       {"runner: resident is from an older build — asked it to replace itself in place",
        "runner: adopting the live one on 7681"},
       std::nullopt},
      {"accepted and replaced",
       R"({"ok":true,"build":"0.7.80"})",
       202,
       health(R"({"ok":true,"build":"0.7.84"})"),
       {"runner: resident is from an older build — asked it to replace itself in place",
        "runner: adopting the live one on 7681"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    testsupport::FakeRunner fake;
    fake.on("/healthz", [&](int n) {
      bool asked = fake.count("/runner/upgrade") > 0;
      return asked && c.after ? c.after(n) : testsupport::FakeRunner::Answer{200, c.health};
    });
    if (c.upgrade) fake.always("/runner/upgrade", {*c.upgrade, "{}"});
    Sleeps sleeps;
    RunnerHost host(fake.address(), sleeps.fn());
    shell::HeadlessApp app(shell::Builder{}, shell::AppConfig{});
    ::testing::internal::CaptureStderr();
    auto settled =
        settle_runner_at_start(app, {{"HOME", tmp.path()}}, host, "tok", "https://web.example",
                               fs::path(tmp.path()) / "app" / "workspaces", "0.7.84");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<SettledRunner>(settled));
    auto& s = std::get<SettledRunner>(settled);
    EXPECT_FALSE(s.child);
    std::string want;
    for (const auto& l : c.lines) want += l + "\n";
    EXPECT_EQ(err, want);
    EXPECT_EQ(s.stale ? std::optional(base::json::encode(*s.stale)) : std::nullopt, c.stale);
    EXPECT_EQ(fake.count("/runner/upgrade"), c.upgrade ? 1 : 0);
  }
}

}  // namespace
}  // namespace desktop::runner_link
