#include "runner/internal/broker/router.h"

#include <chrono>
#include <set>

namespace runner::broker {

base::json::Value WorkIntent::toJSON() const {
  base::json::Value v = base::json::Value::object();
  base::json::omitEmpty(v, "latency", latency);
  base::json::omitEmpty(v, "providerAllowlist", providerAllowlist);
  base::json::omitEmpty(v, "overage", overage);
  return v;
}

base::json::Value Candidate::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["connectionId"] = connectionId;
  base::json::omitEmpty(v, "driver", driver);
  v["score"] = score;
  v["selected"] = selected;
  v["rejected"] = rejected;
  v["reason"] = reason;
  return v;
}

base::json::Value RouteDecision::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["id"] = id;
  v["mode"] = mode;
  v["intent"] = intent.toJSON();
  base::json::Value list = base::json::Value::array();
  for (const auto& c : candidates) list.push_back(c.toJSON());
  v["candidates"] = std::move(list);
  base::json::omitEmpty(v, "selected", selected);
  v["decidedAt"] = utc(decidedAt);
  return v;
}

Router::Router(NowFunc now)
    : now_(now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); })) {}

std::pair<RouteDecision, base::Status> Router::Decide(
    const WorkIntent& intent, const DriverResolver& resolve,
    const std::vector<ProviderSnapshot>& snapshots) {
  std::lock_guard lock(mu_);
  std::string overage = intent.overage.empty() ? "never" : intent.overage;
  std::set<std::string> allow(intent.providerAllowlist.begin(), intent.providerAllowlist.end());

  std::vector<Candidate> candidates;
  std::optional<size_t> best;
  for (size_t i = 0; i < snapshots.size(); ++i) {
    const ProviderSnapshot& s = snapshots[i];
    Candidate c;
    c.connectionId = s.connectionId;
    auto [driver, known] = resolve ? resolve(s.connectionId) : std::pair<std::string, bool>{};
    c.driver = driver;
    c.rejected = true;
    if (!allow.empty() && !allow.contains(s.connectionId)) {
      c.reason = "not in the intent's provider allowlist";
    } else if (!s.installed) {
      c.reason = "CLI is not installed";
    } else if (!s.authenticated) {
      c.reason = "needs login";
    } else if (s.health == "cooldown") {
      c.reason = cooldownReason(s);
    } else if (s.authMode == "api_key" && overage != "allowed") {
      c.reason = "api_key metering rejected: overage=" + overage;
    } else if (known) {
      int running = 0;
      if (auto it = inflight_.find(s.connectionId); it != inflight_.end()) running = it->second;
      c.rejected = false;
      c.score = 100.0 - 10.0 * static_cast<double>(i) - 25.0 * running;
      c.reason = fmt::format("ready · priority {} · {} in flight", i + 1, running);
      if (!best || c.score > candidates[*best].score) best = i;
    } else {
      c.reason = "no local driver for this connection";
    }
    candidates.push_back(std::move(c));
  }

  RouteDecision d;
  d.id = fmt::format("route-{}", ++seq_);
  d.intent = intent;
  d.intent.overage = overage;
  d.decidedAt = now_();
  if (best) {
    candidates[*best].selected = true;
    d.selected = candidates[*best].driver;
  }
  d.candidates = std::move(candidates);

  decisions_[d.id] = d;
  order_.push_back(d.id);
  if (order_.size() > kKeptDecisions) {
    decisions_.erase(order_.front());
    order_.pop_front();
  }

  if (best) return {std::move(d), {}};
  std::string list;
  for (const auto& c : d.candidates) {
    if (!list.empty()) list += "; ";
    list += c.connectionId + " — " + c.reason;
  }
  if (d.candidates.empty()) list = "no provider connections are known";
  base::Status err = base::fail(base::errorf("no eligible provider connection: {}", list));
  return {std::move(d), std::move(err)};
}

void Router::Reserve(const std::string& connectionId) {
  std::lock_guard lock(mu_);
  inflight_[connectionId]++;
}

void Router::Release(const std::string& connectionId) {
  std::lock_guard lock(mu_);
  if (auto it = inflight_.find(connectionId); it != inflight_.end() && it->second > 0) {
    it->second--;
  }
}

std::optional<RouteDecision> Router::Decision(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (auto it = decisions_.find(id); it != decisions_.end()) return it->second;
  return std::nullopt;
}

int Router::inFlight(const std::string& connectionId) const {
  std::lock_guard lock(mu_);
  auto it = inflight_.find(connectionId);
  return it == inflight_.end() ? 0 : it->second;
}

}  // namespace runner::broker
