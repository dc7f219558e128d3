#pragma once

// What the router knows of one provider connection (one local agent tool per provider).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace runner::broker {

// Times in the broker's answers are written in UTC.
inline std::string utc(base::SysTime t) { return base::formatRFC3339Nano(t, base::Zone::kUTC); }

class Capacity;

// A quota pool of a connection. No source fills these yet; the list stays empty.
struct QuotaPool {
  std::string id;
  std::string kind;
  std::string unit;
  std::optional<double> limit;
  std::optional<double> remaining;
  std::optional<base::SysTime> resetsAt;
  std::string state;
  std::string source;
  double confidence = 0;
  base::SysTime observedAt{};

  base::json::Value toJSON() const;
};

struct ProviderSnapshot {
  std::string connectionId;
  std::string provider;
  std::string adapter;
  std::string authMode;  // "api_key", "subscription" or "unknown"
  bool installed = false;
  bool authenticated = false;
  std::string version;
  std::string health;  // "ready", "needs_login", "unavailable" or "cooldown"
  std::optional<base::SysTime> cooldownUntil;
  std::string cooldownWhy;
  std::vector<QuotaPool> pools;
  std::string source = "provider_text";
  double confidence = 1;
  base::SysTime observedAt{};

  base::json::Value toJSON() const;
};

// One row of the connection table; the table's order is the routing priority.
struct Connection {
  std::string_view key;  // the capability map's key
  std::string_view connectionId;
  std::string_view provider;
};
extern const std::vector<Connection> kConnections;

// The part of a tool's capability that a snapshot is made of.
struct ToolState {
  bool installed = false;
  bool authenticated = false;
  std::string authMethod;
  std::string version;
  std::string runtime;
};

// The four snapshots in table order from the capability map (a missing key reads as a tool that
// is not installed). `observedAt` is the probe time, or `now` when the probe time is zero; both
// are written in UTC. With a capacity keeper every snapshot passes through its Decorate.
std::vector<ProviderSnapshot> SnapshotsOf(const std::map<std::string, ToolState>& caps,
                                          base::SysTime probeTime, base::SysTime now,
                                          const Capacity* capacity);

// The connection a driver name runs on.
std::string connectionOf(std::string_view driver);

}  // namespace runner::broker
