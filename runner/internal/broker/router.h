#pragma once

// The choice of a provider connection for work that leaves it to the runner, and the record of
// the last 200 choices.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "runner/internal/broker/capacity.h"
#include "runner/internal/broker/snapshot.h"

namespace runner::broker {

struct WorkIntent {
  std::string latency;
  std::vector<std::string> providerAllowlist;
  std::string overage;

  base::json::Value toJSON() const;
};

struct Candidate {
  std::string connectionId;
  std::string driver;
  double score = 0;
  bool selected = false;
  bool rejected = false;
  std::string reason;

  base::json::Value toJSON() const;
};

struct RouteDecision {
  std::string id;
  std::string mode = "auto";
  WorkIntent intent;
  std::vector<Candidate> candidates;
  std::string selected;
  base::SysTime decidedAt{};

  base::json::Value toJSON() const;
};

// A connection id to its driver name and whether that driver exists.
using DriverResolver = std::function<std::pair<std::string, bool>(const std::string&)>;

// How many decisions the router keeps.
inline constexpr size_t kKeptDecisions = 200;

class Router {
 public:
  explicit Router(NowFunc now = nullptr);

  // Scores the snapshots and records the decision. Fails when no candidate is eligible; the
  // recorded decision comes back with the error. The resolver runs under the router's lock and
  // must not call back into the router.
  std::pair<RouteDecision, base::Status> Decide(const WorkIntent& intent,
                                                const DriverResolver& resolve,
                                                const std::vector<ProviderSnapshot>& snapshots);
  void Reserve(const std::string& connectionId);
  // Never below 0.
  void Release(const std::string& connectionId);
  std::optional<RouteDecision> Decision(const std::string& id) const;
  int inFlight(const std::string& connectionId) const;

 private:
  mutable std::mutex mu_;
  NowFunc now_;
  int64_t seq_ = 0;
  std::deque<std::string> order_;
  std::map<std::string, RouteDecision> decisions_;
  std::map<std::string, int> inflight_;
};

}  // namespace runner::broker
