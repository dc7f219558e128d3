#include "runner/internal/broker/economy.h"

#include <utility>

#include "base/fs.h"
#include "runner/internal/broker/snapshot.h"

namespace runner::broker {
namespace {

constexpr double kPerMTok = 1000000;

// The file's content; nullopt (and no error) when it does not exist.
base::Result<std::optional<std::string>> readIfThere(const std::string& path) {
  auto text = base::fs::readFile(path);
  if (!text) {
    if (text.error().is(base::kNotExist)) return std::optional<std::string>();
    return base::fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

base::Result<PriceEntry> priceEntryOf(const base::json::Value& v) {
  PriceEntry p;
  if (v.is_null()) return p;
  base::json::Reader r(v);
  p.inputPerMTok = r.f64("inputPerMTok");
  p.outputPerMTok = r.f64("outputPerMTok");
  p.cachedInputPerMTok = r.f64("cachedInputPerMTok");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return p;
}

base::Result<PriceTable> decodePriceTable(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return base::fail(v.error());
  PriceTable t;
  if (v->is_null()) return t;
  base::json::Reader r(*v);
  t.version = r.str("version");
  const base::json::Value* prices = r.raw("prices");
  if (const base::Error* e = r.error()) return base::fail(*e);
  if (prices == nullptr) return t;
  if (!prices->is_object()) {
    return base::fail(base::Error(base::json::kInvalid, "prices must be an object"));
  }
  for (const auto& [model, entry] : prices->items()) {
    auto p = priceEntryOf(entry);
    if (!p) return base::fail(base::wrapf(p.error(), "prices[{}]: {}", base::quote(model)));
    t.prices[model] = *p;
  }
  return t;
}

}  // namespace

base::json::Value EconomyConfig::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["subscriptions"] = base::json::sortedObject(subscriptions);
  return v;
}

base::json::Value ConnectionEconomy::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["connectionId"] = connectionId;
  v["runs"] = runs;
  v["usefulRuns"] = usefulRuns;
  // The runner has no source for what a platform charged.
  v["actualPlatformCostUsd"] = nullptr;
  v["estimatedEquivalentApiCostUsd"] = base::json::nullable(estimatedEquivalentApiCostUsd);
  v["estimatedRuns"] = estimatedRuns;
  base::json::omitEmpty(v, "subscriptionMonthlyUsd", subscriptionMonthlyUsd);
  base::json::omitEmpty(v, "allocatedPerUsefulRunUsd", allocatedPerUsefulRunUsd);
  return v;
}

base::json::Value EconomyReport::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["priceTableVersion"] = priceTableVersion;
  if (from) v["from"] = utc(*from);
  if (to) v["to"] = utc(*to);
  v["connections"] = base::json::Value::array();
  for (const auto& c : connections) v["connections"].push_back(c.toJSON());
  return v;
}

base::Result<PriceTable> LoadPriceTable(const std::string& path) {
  auto text = readIfThere(path);
  if (!text) return base::fail(text.error());
  if (!*text) return PriceTable{"none", {}};
  auto t = decodePriceTable(**text);
  if (!t) return base::fail(base::wrapf(t.error(), "price table does not parse: {}"));
  if (t->version.empty()) {
    return base::fail(base::Error("price table must carry a version — staleness must be visible"));
  }
  return t;
}

base::Result<Subscriptions> LoadEconomyConfig(const std::string& path) {
  auto text = readIfThere(path);
  if (!text) return base::fail(text.error());
  if (!*text) return Subscriptions{};
  auto v = base::json::parse(**text);
  Subscriptions subs;
  if (v && !v->is_null()) {
    base::json::Reader r(*v);
    subs = r.get<Subscriptions>("subscriptions");
    if (const base::Error* e = r.error()) v = base::fail(*e);
  }
  if (!v) return base::fail(base::wrapf(v.error(), "economy config does not parse: {}"));
  return subs;
}

base::Status SaveEconomyConfig(const std::string& path, const Subscriptions& subscriptions) {
  for (const auto& [id, price] : subscriptions) {
    if (price < 0) {
      return base::fail(base::errorf("subscription price for {} must be non-negative", id));
    }
  }
  if (auto made = base::fs::makePrivateDir(base::fs::dirName(path)); !made) return made;
  std::string text = base::json::encodeIndent(EconomyConfig{subscriptions}.toJSON()) + "\n";
  return base::fs::writePrivateFile(path, text);
}

std::optional<double> estimateEvent(const UsageEvent& e, const Prices& prices) {
  if (e.equivalentApiCostUsd) return *e.equivalentApiCostUsd;
  auto it = prices.find(e.model);
  if (it == prices.end()) return std::nullopt;
  if (!e.inputTokens && !e.outputTokens) return std::nullopt;
  const PriceEntry& p = it->second;
  double usd = 0;
  if (e.inputTokens) usd += static_cast<double>(*e.inputTokens) / kPerMTok * p.inputPerMTok;
  if (e.outputTokens) usd += p.outputPerMTok * static_cast<double>(*e.outputTokens) / kPerMTok;
  if (e.cachedInputTokens) {
    usd += p.cachedInputPerMTok * static_cast<double>(*e.cachedInputTokens) / kPerMTok;
  }
  return usd;
}

EconomyReport ProjectEconomy(const std::vector<UsageEvent>& events, const std::string& version,
                             const Prices& prices, const Subscriptions& subscriptions) {
  struct tally {
    int64_t runs = 0, useful = 0, estimated = 0;
    double sum = 0;
  };
  // std::map keeps the ids in ascending byte order.
  std::map<std::string, tally> byConnection;
  for (const auto& e : events) {
    tally& t = byConnection[e.connectionId];
    t.runs++;
    if (e.resultStatus == "succeeded") t.useful++;
    if (auto usd = estimateEvent(e, prices)) {
      t.sum += *usd;
      t.estimated++;
    }
  }
  for (const auto& [id, _] : subscriptions) byConnection.try_emplace(id);

  EconomyReport report;
  report.priceTableVersion = version;
  for (const auto& [id, t] : byConnection) {
    ConnectionEconomy c;
    c.connectionId = id;
    c.runs = t.runs;
    c.usefulRuns = t.useful;
    c.estimatedRuns = t.estimated;
    if (t.estimated > 0) c.estimatedEquivalentApiCostUsd = t.sum;
    if (auto sub = subscriptions.find(id); sub != subscriptions.end()) {
      c.subscriptionMonthlyUsd = sub->second;
      if (t.useful > 0) c.allocatedPerUsefulRunUsd = sub->second / static_cast<double>(t.useful);
    }
    report.connections.push_back(std::move(c));
  }
  return report;
}

}  // namespace runner::broker
