#include "runner/internal/broker/snapshot.h"

#include "runner/internal/broker/capacity.h"

namespace runner::broker {
namespace {

std::string authModeOf(std::string_view method) {
  if (method == "apikey" || method == "api_key") return "api_key";
  if (method == "chatgpt" || method == "claude.ai" || method == "google_ai") return "subscription";
  return "unknown";
}

}  // namespace

const std::vector<Connection> kConnections = {
    {"claude", "claude-cli", "anthropic"},
    {"codex", "codex-cli", "openai"},
    {"gemini", "google-cli", "google"},
    {"grok", "grok-cli", "xai"},
};

base::json::Value QuotaPool::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["id"] = id;
  v["kind"] = kind;
  v["unit"] = unit;
  base::json::omitEmpty(v, "limit", limit);
  base::json::omitEmpty(v, "remaining", remaining);
  if (resetsAt) v["resetsAt"] = utc(*resetsAt);
  v["state"] = state;
  v["source"] = source;
  v["confidence"] = confidence;
  v["observedAt"] = utc(observedAt);
  return v;
}

base::json::Value ProviderSnapshot::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["connectionId"] = connectionId;
  v["provider"] = provider;
  v["adapter"] = adapter;
  v["authMode"] = authMode;
  v["installed"] = installed;
  v["authenticated"] = authenticated;
  base::json::omitEmpty(v, "version", version);
  v["health"] = health;
  if (cooldownUntil) v["cooldownUntil"] = base::formatRFC3339Nano(*cooldownUntil);
  base::json::omitEmpty(v, "cooldownWhy", cooldownWhy);
  base::json::Value list = base::json::Value::array();
  for (const auto& p : pools) list.push_back(p.toJSON());
  v["pools"] = std::move(list);
  v["source"] = source;
  v["confidence"] = confidence;
  v["observedAt"] = utc(observedAt);
  return v;
}

std::vector<ProviderSnapshot> SnapshotsOf(const std::map<std::string, ToolState>& caps,
                                          base::SysTime probeTime, base::SysTime now,
                                          const Capacity* capacity) {
  base::SysTime observed = probeTime == base::SysTime{} ? now : probeTime;
  std::vector<ProviderSnapshot> out;
  out.reserve(kConnections.size());
  for (const auto& row : kConnections) {
    ToolState cap;
    if (auto it = caps.find(std::string(row.key)); it != caps.end()) cap = it->second;
    ProviderSnapshot s;
    s.connectionId = row.connectionId;
    s.provider = row.provider;
    s.adapter = cap.runtime;
    s.authMode = authModeOf(cap.authMethod);
    s.installed = cap.installed;
    s.authenticated = cap.authenticated;
    s.version = cap.version;
    s.health = !cap.installed ? "unavailable" : (cap.authenticated ? "ready" : "needs_login");
    s.observedAt = observed;
    out.push_back(capacity ? capacity->Decorate(std::move(s)) : std::move(s));
  }
  return out;
}

std::string connectionOf(std::string_view driver) {
  if (driver.starts_with("claude") && driver.size() >= 6) return "claude-cli";
  if (driver.size() >= 5 && driver.ends_with("-chat")) {
    return std::string(driver.substr(0, driver.size() - 5)) + "-cli";
  }
  return std::string(driver);
}

}  // namespace runner::broker
