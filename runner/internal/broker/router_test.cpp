#include "runner/internal/broker/router.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runner/internal/broker/capacity.h"
#include "runner/internal/broker/snapshot.h"
#include "tests/support/scoped_tz.h"

namespace runner::broker {
namespace {

using namespace std::chrono_literals;

base::SysTime at(int h, int m) {
  // 2026-03-02 in UTC.
  return base::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 2)) +
         std::chrono::hours(h) + std::chrono::minutes(m);
}

std::map<std::string, ToolState> allReady() {
  return {{"claude", {true, true, "claude.ai", "2.0", "claude-code"}},
          {"codex", {true, true, "chatgpt", "0.46", "codex-cli"}},
          {"gemini", {true, true, "google_ai", "1.0", "antigravity-cli"}},
          {"grok", {true, true, "xai", "0.1", "grok-cli"}}};
}

std::pair<std::string, bool> selfDriver(const std::string& id) { return {id, true}; }

TEST(ConnectionOf, Table) {
  struct Case {
    std::string driver, want;
  };
  for (const auto& c : std::vector<Case>{{"claude-cli", "claude-cli"},
                                         {"claude-cli-ro", "claude-cli"},
                                         {"claude-chat", "claude-cli"},
                                         {"claude-p", "claude-cli"},
                                         {"claude", "claude-cli"},
                                         {"claud", "claud"},
                                         {"codex-chat", "codex-cli"},
                                         {"google-chat", "google-cli"},
                                         {"grok-chat", "grok-cli"},
                                         {"-chat", "-cli"},
                                         {"chat", "chat"},
                                         {"codex-cli", "codex-cli"},
                                         {"api-byok", "api-byok"},
                                         {"api-sdk", "api-sdk"},
                                         {"", ""}}) {
    EXPECT_EQ(connectionOf(c.driver), c.want) << c.driver;
  }
}

TEST(Snapshots, FromCapabilities) {
  auto caps = allReady();
  caps["codex"] = {true, false, "", "0.46", "codex-cli"};
  caps["grok"].authMethod = "apikey";
  caps.erase("gemini");
  auto now = at(9, 0);
  auto snaps = SnapshotsOf(caps, base::SysTime{}, now, nullptr);
  ASSERT_EQ(snaps.size(), 4u);
  EXPECT_EQ(snaps[0].connectionId, "claude-cli");
  EXPECT_EQ(snaps[0].provider, "anthropic");
  EXPECT_EQ(snaps[0].authMode, "subscription");
  EXPECT_EQ(snaps[0].health, "ready");
  EXPECT_EQ(snaps[1].health, "needs_login");
  EXPECT_EQ(snaps[1].authMode, "unknown");
  EXPECT_EQ(snaps[2].connectionId, "google-cli");
  EXPECT_EQ(snaps[2].health, "unavailable");
  EXPECT_EQ(snaps[2].adapter, "");
  EXPECT_EQ(snaps[3].authMode, "api_key");
  EXPECT_EQ(snaps[3].observedAt, now);
  EXPECT_EQ(base::json::encode(snaps[2].toJSON()),
            R"({"connectionId":"google-cli","provider":"google","adapter":"","authMode":"unknown",)"
            R"("installed":false,"authenticated":false,"health":"unavailable","pools":[],)"
            R"("source":"provider_text","confidence":1,"observedAt":"2026-03-02T09:00:00Z"})");
  auto probed = SnapshotsOf(caps, at(8, 30), now, nullptr);
  EXPECT_EQ(probed[0].observedAt, at(8, 30));
}

TEST(Router, NothingInstalledJoinsEveryReason) {
  Router r;
  auto [d, err] = r.Decide({}, selfDriver, SnapshotsOf({}, {}, at(9, 0), nullptr));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "no eligible provider connection: claude-cli — CLI is not installed; codex-cli — CLI "
            "is not installed; google-cli — CLI is not installed; grok-cli — CLI is not installed");
  EXPECT_EQ(d.id, "route-1");
  EXPECT_EQ(d.intent.overage, "never");
  EXPECT_TRUE(d.selected.empty());
  ASSERT_EQ(d.candidates.size(), 4u);
  EXPECT_EQ(d.candidates[3].driver, "grok-cli");  // recorded whatever the verdict
  EXPECT_TRUE(r.Decision("route-1"));

  auto [none, noneErr] = r.Decide({}, selfDriver, {});
  ASSERT_FALSE(noneErr);
  EXPECT_EQ(noneErr.error().message(),
            "no eligible provider connection: no provider connections are known");
  EXPECT_EQ(base::json::encode(none.toJSON()).find(R"("candidates":[])") != std::string::npos,
            true);
}

TEST(Router, Scoring) {
  auto snaps = SnapshotsOf(allReady(), at(8, 0), at(9, 0), nullptr);
  struct Case {
    std::string name;
    WorkIntent intent;
    int claudeInFlight;
    std::string want;
    double score;
  };
  for (const auto& c : std::vector<Case>{
           {"priority", {}, 0, "claude-cli", 100},
           {"one in flight", {}, 1, "codex-cli", 90},
           {"allowlist", {"", {"codex-cli"}, ""}, 0, "codex-cli", 90},
       }) {
    Router r;
    for (int i = 0; i < c.claudeInFlight; ++i) r.Reserve("claude-cli");
    auto [d, err] = r.Decide(c.intent, selfDriver, snaps);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(d.selected, c.want) << c.name;
    for (const auto& cand : d.candidates) {
      if (cand.connectionId == c.want) {
        EXPECT_TRUE(cand.selected);
        EXPECT_EQ(cand.score, c.score) << c.name;
      } else {
        EXPECT_FALSE(cand.selected) << c.name;
      }
    }
    if (c.name == "one in flight") {
      EXPECT_EQ(d.candidates[0].score, 75);
      EXPECT_EQ(d.candidates[0].reason, "ready · priority 1 · 1 in flight");
    }
    if (c.name == "allowlist") {
      for (size_t i : {0u, 2u, 3u}) {
        EXPECT_TRUE(d.candidates[i].rejected);
        EXPECT_EQ(d.candidates[i].reason, "not in the intent's provider allowlist");
        EXPECT_EQ(d.candidates[i].score, 0);
      }
    }
  }
}

TEST(Router, RejectionRules) {
  auto caps = allReady();
  caps["claude"].authMethod = "api_key";
  caps["codex"].authenticated = false;
  auto snaps = SnapshotsOf(caps, at(8, 0), at(9, 0), nullptr);
  Router r;
  auto resolve = [](const std::string& id) -> std::pair<std::string, bool> {
    return {id, id != "grok-cli"};
  };
  auto [d, err] = r.Decide({}, resolve, snaps);
  ASSERT_TRUE(err);
  EXPECT_EQ(d.candidates[0].reason, "api_key metering rejected: overage=never");
  EXPECT_EQ(d.candidates[1].reason, "needs login");
  EXPECT_EQ(d.candidates[3].reason, "no local driver for this connection");
  EXPECT_EQ(d.selected, "google-cli");
  EXPECT_EQ(d.candidates[2].score, 80);

  auto [allowed, allowedErr] = r.Decide({"fast", {}, "allowed"}, resolve, snaps);
  ASSERT_TRUE(allowedErr);
  EXPECT_EQ(allowed.selected, "claude-cli");
  EXPECT_EQ(base::json::encode(allowed.intent.toJSON()),
            R"({"latency":"fast","overage":"allowed"})");
}

TEST(Router, KeepsTheLast200Decisions) {
  Router r;
  for (int i = 0; i < 200; ++i) (void)r.Decide({}, selfDriver, {});
  EXPECT_TRUE(r.Decision("route-1"));
  (void)r.Decide({}, selfDriver, {});
  EXPECT_FALSE(r.Decision("route-1"));
  EXPECT_TRUE(r.Decision("route-2"));
  EXPECT_TRUE(r.Decision("route-201"));
}

TEST(Router, ReleaseStaysAtZero) {
  Router r;
  r.Release("codex-cli");
  EXPECT_EQ(r.inFlight("codex-cli"), 0);
  r.Reserve("codex-cli");
  r.Release("codex-cli");
  r.Release("codex-cli");
  EXPECT_EQ(r.inFlight("codex-cli"), 0);
  r.Reserve("codex-cli");
  EXPECT_EQ(r.inFlight("codex-cli"), 1);
}

TEST(Capacity, QuotaSignals) {
  for (std::string_view t :
       {"HTTP 429", "Rate Limit reached", "rate_limit_error", "Too Many Requests", "QUOTA exceeded",
        "usage limit hit", "resource exhausted", "server overloaded"}) {
    EXPECT_TRUE(IsQuotaSignal(t)) << t;
  }
  for (std::string_view t : {"exit status 1", "", "rate-limit", "42 9"}) {
    EXPECT_FALSE(IsQuotaSignal(t)) << t;
  }
}

TEST(Capacity, CooldownsGrowUntilASuccess) {
  base::SysTime now = at(10, 0);
  Capacity cap([&] { return now; });
  auto ready = [&] { return SnapshotsOf(allReady(), at(8, 0), now, &cap)[1]; };

  EXPECT_FALSE(cap.ReportFailure("codex-cli", "exit status 1"));
  EXPECT_EQ(ready().health, "ready");

  std::vector<int> minutes;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(cap.ReportFailure("codex-cli", "  error 429: slow down  \n"));
    ProviderSnapshot s = ready();
    ASSERT_EQ(s.health, "cooldown");
    ASSERT_TRUE(s.cooldownUntil);
    EXPECT_EQ(s.cooldownWhy, "error 429: slow down");
    minutes.push_back(static_cast<int>(
        std::chrono::duration_cast<std::chrono::minutes>(*s.cooldownUntil - now).count()));
    now = *s.cooldownUntil;  // expired: the strikes stay
    EXPECT_EQ(ready().health, "ready");
  }
  EXPECT_EQ(minutes, (std::vector<int>{5, 10, 20, 40, 60, 60}));

  cap.ReportSuccess("codex-cli");
  ASSERT_TRUE(cap.ReportFailure("codex-cli", "quota"));
  EXPECT_EQ(*ready().cooldownUntil - now, 5min);
}

TEST(Capacity, LongWhyIsCutAndOtherHealthKept) {
  base::SysTime now = at(10, 0);
  Capacity cap([&] { return now; });
  ASSERT_TRUE(cap.ReportFailure("claude-cli", "quota " + std::string(300, 'x')));
  auto caps = allReady();
  auto s = SnapshotsOf(caps, {}, now, &cap)[0];
  EXPECT_EQ(s.cooldownWhy.size(), 200u);
  caps["claude"].authenticated = false;
  EXPECT_EQ(SnapshotsOf(caps, {}, now, &cap)[0].health, "needs_login");
}

TEST(Capacity, CooldownReasonInUTC) {
  testsupport::ScopedTZ tz("XST-5:30");
  ProviderSnapshot s;
  EXPECT_EQ(cooldownReason(s), "cooldown");
  s.cooldownUntil = at(14, 5) + 30s;
  EXPECT_EQ(cooldownReason(s), "cooldown until 14:05");
  s.cooldownWhy = "quota exceeded";
  EXPECT_EQ(cooldownReason(s), "cooldown until 14:05: quota exceeded");
  // The snapshot itself writes the end in the local zone.
  EXPECT_EQ(s.toJSON()["cooldownUntil"], "2026-03-02T19:35:30+05:30");
}

TEST(Router, CooldownRejected) {
  testsupport::ScopedTZ tz("UTC");
  base::SysTime now = at(14, 0);
  Capacity cap([&] { return now; });
  ASSERT_TRUE(cap.ReportFailure("claude-cli", "quota exceeded"));
  Router r([&] { return now; });
  auto [d, err] = r.Decide({}, selfDriver, SnapshotsOf(allReady(), {}, now, &cap));
  ASSERT_TRUE(err);
  EXPECT_EQ(d.candidates[0].reason, "cooldown until 14:05: quota exceeded");
  EXPECT_EQ(d.selected, "codex-cli");
  EXPECT_EQ(d.toJSON()["decidedAt"], "2026-03-02T14:00:00Z");
}

}  // namespace
}  // namespace runner::broker
