#include "runner/internal/broker/capacity.h"

#include <time.h>

#include <chrono>

#include "base/strings.h"

namespace runner::broker {
namespace {

constexpr size_t kWhyBytes = 200;

}  // namespace

bool IsQuotaSignal(std::string_view text) {
  std::string t = base::lowerASCII(text);
  for (std::string_view p : {"429", "rate limit", "rate_limit", "too many requests", "quota",
                             "usage limit", "resource exhausted", "overloaded"}) {
    if (t.find(p) != std::string::npos) return true;
  }
  return false;
}

Capacity::Capacity(NowFunc now)
    : now_(now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); })) {}

bool Capacity::ReportFailure(const std::string& connectionId, std::string_view text) {
  if (!IsQuotaSignal(text)) return false;
  std::lock_guard lock(mu_);
  breaker& b = states_[connectionId];
  int s = b.strikes++;
  auto length = std::chrono::minutes(60);
  if (s < 4) length = std::chrono::minutes(5) * (1 << s);  // 5, 10, 20, 40; 80 would pass 1 h
  b.until = now_() + length;
  std::string why = base::trim(text);
  if (why.size() > kWhyBytes) why.resize(kWhyBytes);
  b.why = std::move(why);
  return true;
}

void Capacity::ReportSuccess(const std::string& connectionId) {
  std::lock_guard lock(mu_);
  states_.erase(connectionId);
}

ProviderSnapshot Capacity::Decorate(ProviderSnapshot s) const {
  std::optional<breaker> active;
  {
    std::lock_guard lock(mu_);
    if (auto it = states_.find(s.connectionId); it != states_.end() && now_() < it->second.until) {
      active = it->second;
    }
  }
  if (active && s.health == "ready") {
    s.health = "cooldown";
    s.cooldownUntil = active->until;
    s.cooldownWhy = active->why;
  }
  return s;
}

std::string cooldownReason(const ProviderSnapshot& s) {
  std::string out = "cooldown";
  if (s.cooldownUntil) {
    time_t t = std::chrono::system_clock::to_time_t(*s.cooldownUntil);
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    out += fmt::format(" until {:02}:{:02}", tm.tm_hour, tm.tm_min);
  }
  if (!s.cooldownWhy.empty()) out += ": " + s.cooldownWhy;
  return out;
}

}  // namespace runner::broker
