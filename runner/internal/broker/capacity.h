#pragma once

// Cool-downs of the connections whose tools answered with a quota or rate-limit failure.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "runner/internal/broker/snapshot.h"

namespace runner::broker {

using NowFunc = std::function<base::SysTime()>;

// True when the text names a quota, a rate limit or an overloaded service.
bool IsQuotaSignal(std::string_view text);

class Capacity {
 public:
  explicit Capacity(NowFunc now = nullptr);

  // Starts or extends the connection's cool-down when the text is a quota signal: 5 minutes,
  // doubling per strike since the last success, at most 1 hour. True when it did.
  bool ReportFailure(const std::string& connectionId, std::string_view text);
  // Clears the connection's strikes.
  void ReportSuccess(const std::string& connectionId);
  // A ready snapshot of a connection in an active cool-down becomes "cooldown"; others pass.
  ProviderSnapshot Decorate(ProviderSnapshot s) const;

 private:
  struct breaker {
    int strikes = 0;
    base::SysTime until{};
    std::string why;
  };
  mutable std::mutex mu_;
  NowFunc now_;
  std::map<std::string, breaker> states_;
};

// "cooldown", then " until HH:MM" (UTC) when the end is known, then ": why" when there is one.
std::string cooldownReason(const ProviderSnapshot& s);

}  // namespace runner::broker
