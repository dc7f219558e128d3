#include "runner/internal/broker/economy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/support/tempdir.h"

namespace runner::broker {
namespace {

using testsupport::TempDir;

UsageEvent event(std::string connection, std::string status = "succeeded") {
  UsageEvent e;
  e.connectionId = std::move(connection);
  e.model = "m1";
  e.resultStatus = std::move(status);
  return e;
}

std::string reportText(const std::vector<UsageEvent>& events, const Prices& prices,
                       const Subscriptions& subs, std::string version = "2026-01") {
  return base::json::encode(ProjectEconomy(events, version, prices, subs).toJSON());
}

TEST(Economy, SubscriptionsSpreadOverUsefulRunsOnly) {
  std::vector<UsageEvent> events = {event("claude-cli"), event("claude-cli", "failed"),
                                    event("claude-cli"), event("claude-cli"),
                                    event("claude-cli"), event("codex-cli", "failed")};
  EXPECT_EQ(
      reportText(events, {}, {{"claude-cli", 200}, {"codex-cli", 20}, {"grok-cli", 30}}),
      R"({"priceTableVersion":"2026-01","connections":[)"
      R"({"connectionId":"claude-cli","runs":5,"usefulRuns":4,"actualPlatformCostUsd":null,)"
      R"("estimatedEquivalentApiCostUsd":null,"estimatedRuns":0,"subscriptionMonthlyUsd":200,)"
      R"("allocatedPerUsefulRunUsd":50},)"
      R"({"connectionId":"codex-cli","runs":1,"usefulRuns":0,"actualPlatformCostUsd":null,)"
      R"("estimatedEquivalentApiCostUsd":null,"estimatedRuns":0,"subscriptionMonthlyUsd":20},)"
      R"({"connectionId":"grok-cli","runs":0,"usefulRuns":0,"actualPlatformCostUsd":null,)"
      R"("estimatedEquivalentApiCostUsd":null,"estimatedRuns":0,"subscriptionMonthlyUsd":30}]})");
  EXPECT_EQ(reportText({}, {}, {}), R"({"priceTableVersion":"2026-01","connections":[]})");
}

TEST(Economy, EstimatesFollowReportedCostsThenPrices) {
  const Prices prices = {{"m1", {3, 15, 0.3}}, {"", {1, 1, 1}}};
  struct Case {
    const char* name;
    std::optional<double> reported;
    std::string model;
    std::optional<int64_t> in, out, cached;
    std::optional<double> want;
  } cases[] = {
      {"reported zero counts", 0.0, "m1", 1000, 2000, std::nullopt, 0.0},
      {"reported beats prices", 1.25, "m1", 1000, 2000, std::nullopt, 1.25},
      {"input and output", std::nullopt, "m1", 1000, 2000, std::nullopt, 0.033},
      {"cached only", std::nullopt, "m1", std::nullopt, std::nullopt, 1000000, std::nullopt},
      {"cached adds", std::nullopt, "m1", 0, std::nullopt, 1000000, 0.3},
      {"unpriced model", std::nullopt, "m2", 1000, 2000, std::nullopt, std::nullopt},
      {"empty model is a name", std::nullopt, "", 1000000, std::nullopt, std::nullopt, 1.0},
  };
  for (const auto& c : cases) {
    UsageEvent e = event("claude-cli");
    e.equivalentApiCostUsd = c.reported;
    e.model = c.model;
    e.inputTokens = c.in;
    e.outputTokens = c.out;
    e.cachedInputTokens = c.cached;
    std::optional<double> got = estimateEvent(e, prices);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.name;
    }
  }

  UsageEvent zero = event("claude-cli");
  zero.equivalentApiCostUsd = 0.0;
  UsageEvent cachedOnly = event("claude-cli");
  cachedOnly.cachedInputTokens = 500;
  EXPECT_EQ(reportText({zero, cachedOnly}, prices, {}),
            R"({"priceTableVersion":"2026-01","connections":[)"
            R"({"connectionId":"claude-cli","runs":2,"usefulRuns":2,"actualPlatformCostUsd":null,)"
            R"("estimatedEquivalentApiCostUsd":0,"estimatedRuns":1}]})");
}

TEST(Economy, PriceTablesLoadOrSayWhyNot) {
  TempDir dir;
  const std::string path = dir / "prices.json";
  auto none = LoadPriceTable(path);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->version, "none");
  EXPECT_TRUE(none->prices.empty());

  struct Case {
    const char* text;
    const char* error;  // "" when it loads
  } cases[] = {
      {R"({"version":"2026-01","prices":{"m1":{"inputPerMTok":3,"outputPerMTok":15}},"x":1})", ""},
      {R"({"version":"2026-01"})", ""},
      {R"({"prices":{}})", "price table must carry a version — staleness must be visible"},
      {R"({"version":"","prices":{}})",
       "price table must carry a version — staleness must be visible"},
      {R"({"version":7})", "price table does not parse: "},
      {R"({"version":"v","prices":[]})", "price table does not parse: "},
      {"not json", "price table does not parse: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::writeFileAtomic(path, c.text));
    auto t = LoadPriceTable(path);
    if (*c.error == '\0') {
      ASSERT_TRUE(t) << c.text << ": " << t.error().message();
      EXPECT_EQ(t->version, "2026-01");
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message().rfind(c.error, 0), 0u) << t.error().message();
    }
  }
  ASSERT_TRUE(base::fs::writeFileAtomic(path, cases[0].text));
  auto t = LoadPriceTable(path);
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->prices["m1"].outputPerMTok, 15);
  EXPECT_DOUBLE_EQ(t->prices["m1"].cachedInputPerMTok, 0);
}

TEST(Economy, ConfigurationIsSavedSortedPrivateAndRefusedWhenNegative) {
  TempDir dir;
  const std::string path = dir / "deep/er/economy.json";
  auto empty = LoadEconomyConfig(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(SaveEconomyConfig(path, {{"codex-cli", 20}, {"claude-cli", 200.5}}));
  const std::string saved = *base::fs::readFile(path);
  EXPECT_EQ(
      saved,
      "{\n  \"subscriptions\": {\n    \"claude-cli\": 200.5,\n    \"codex-cli\": 20\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = LoadEconomyConfig(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Subscriptions{{"claude-cli", 200.5}, {"codex-cli", 20}}));

  auto refused = SaveEconomyConfig(path, {{"claude-cli", 10}, {"grok-cli", -1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "subscription price for grok-cli must be non-negative");
  EXPECT_EQ(*base::fs::readFile(path), saved);

  ASSERT_TRUE(SaveEconomyConfig(path, {}));
  EXPECT_EQ(*base::fs::readFile(path), "{\n  \"subscriptions\": {}\n}\n");

  for (const char* bad : {"{", R"({"subscriptions":{"a":"x"}})", "[1]"}) {
    ASSERT_TRUE(base::fs::writeFileAtomic(path, bad));
    auto r = LoadEconomyConfig(path);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("economy config does not parse: ", 0), 0u)
        << r.error().message();
  }
  ASSERT_TRUE(base::fs::writeFileAtomic(path, R"({"other":1})"));
  EXPECT_TRUE(LoadEconomyConfig(path)->empty());
}

}  // namespace
}  // namespace runner::broker
