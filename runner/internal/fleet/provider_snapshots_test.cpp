#include "runner/internal/fleet/provider_snapshots.h"

#include <gtest/gtest.h>

#include "runner/internal/broker/router.h"

namespace runner::fleet {
namespace {

TEST(ProviderSnapshots, BeforeAndAfterTheFirstProbe) {
  auto t0 = base::SysTime(std::chrono::hours(500'000));
  AgentCache cache(
      [](const base::Context&, const AgentBinaries&) {
        AgentCapability claude;
        claude.installed = claude.authenticated = true;
        claude.authMethod = "claude.ai";
        claude.runtime = "claude-code";
        AgentCapability codex;
        codex.installed = true;
        return AgentMap{{"claude", claude}, {"codex", codex}, {"gemini", {}}, {"grok", {}}};
      },
      [&] { return t0; });
  AgentBinaries bins{"claude", "codex", "agy", "gemini", "grok"};

  auto before = providerSnapshotsOf(cache, nullptr, bins);
  ASSERT_EQ(before.size(), 4u);
  for (const auto& s : before) EXPECT_EQ(s.health, "unavailable") << s.connectionId;
  broker::Router router;
  auto [d, err] = router.Decide(
      {},
      [](const std::string& id) {
        return std::pair{id, true};
      },
      before);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "no eligible provider connection: claude-cli — CLI is not installed; codex-cli — CLI "
            "is not installed; google-cli — CLI is not installed; grok-cli — CLI is not installed");

  cache.awaitProbe(base::Context());
  broker::Capacity capacity([&] { return t0; });
  ASSERT_TRUE(capacity.ReportFailure("claude-cli", "rate limit"));
  auto after = providerSnapshotsOf(cache, &capacity, bins);
  EXPECT_EQ(after[0].health, "cooldown");
  EXPECT_EQ(after[0].authMode, "subscription");
  EXPECT_EQ(after[0].adapter, "claude-code");
  EXPECT_EQ(after[0].observedAt, t0);
  EXPECT_EQ(after[1].health, "needs_login");
  EXPECT_EQ(after[2].health, "unavailable");
}

}  // namespace
}  // namespace runner::fleet
