#pragma once

// What agent runs would have cost at API prices, per provider connection, and how a flat
// monthly subscription spreads over the useful ones; computed on demand from the usage ledger,
// a price table the user keeps and the user's subscription prices.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "runner/internal/broker/ledger.h"

namespace runner::broker {

// US dollars per 1,000,000 tokens; a missing member is 0.
struct PriceEntry {
  double inputPerMTok = 0;
  double outputPerMTok = 0;
  double cachedInputPerMTok = 0;
};

// Model name, exactly as the ledger holds it, to its prices.
using Prices = std::map<std::string, PriceEntry>;
// Connection id to its monthly subscription price in US dollars.
using Subscriptions = std::map<std::string, double>;

struct PriceTable {
  std::string version;  // "none" when there is no table
  Prices prices;
};

struct EconomyConfig {
  Subscriptions subscriptions;

  base::json::Value toJSON() const;
};

struct ConnectionEconomy {
  std::string connectionId;
  int64_t runs = 0;
  int64_t usefulRuns = 0;
  std::optional<double> estimatedEquivalentApiCostUsd;
  int64_t estimatedRuns = 0;
  std::optional<double> subscriptionMonthlyUsd;
  std::optional<double> allocatedPerUsefulRunUsd;

  base::json::Value toJSON() const;
};

struct EconomyReport {
  std::string priceTableVersion;
  std::optional<base::SysTime> from;
  std::optional<base::SysTime> to;
  std::vector<ConnectionEconomy> connections;

  base::json::Value toJSON() const;
};

// A missing file is version "none" with no prices.
base::Result<PriceTable> LoadPriceTable(const std::string& path);
// A missing file is no subscriptions.
base::Result<Subscriptions> LoadEconomyConfig(const std::string& path);
// Refuses a negative price before anything is written; otherwise writes the file (0600, its
// folder 0700) through ".tmp" and rename.
base::Status SaveEconomyConfig(const std::string& path, const Subscriptions& subscriptions);

// The estimate of one event, when it has one.
std::optional<double> estimateEvent(const UsageEvent& e, const Prices& prices);
// The report with `from` and `to` left for the caller.
EconomyReport ProjectEconomy(const std::vector<UsageEvent>& events, const std::string& version,
                             const Prices& prices, const Subscriptions& subscriptions);

}  // namespace runner::broker
