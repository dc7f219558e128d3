#include "fernhold/config.h"

#include <charconv>

#include "base/duration.h"
#include "base/env.h"
#include "fernhold/service.h"

namespace fernhold {

std::optional<int64_t> readInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // from_chars takes a "-" itself; a second sign after "+" must not slip through.
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && digits.data() != text.data())) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string Service::Env(std::string_view key, std::string_view def) const {
  return base::envOr(key, def);
}

int64_t Service::EnvInt(std::string_view key, int64_t def) const {
  return EnvIntValue(key, base::envOr(key, ""), def);
}

int64_t Service::EnvIntValue(std::string_view key, std::string_view value, int64_t def) const {
  if (value.empty()) return def;
  if (auto n = readInt(value)) return *n;
  Log.error("bad int env", {{"key", key}, {"value", value}});
  exitNow(1);
}

base::Duration Service::EnvDuration(std::string_view key, base::Duration def) const {
  std::string v = base::envOr(key, "");
  if (v.empty()) return def;
  if (auto d = base::parseDuration(v)) return *d;
  Log.error("bad duration env", {{"key", key}, {"value", v}});
  exitNow(1);
}

}  // namespace fernhold
