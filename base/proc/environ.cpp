// The environment handed to children: the current one, names removed, duplicates resolved.

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/proc/internal.h"
#include "base/proc/process.h"

namespace base::proc {
namespace detail {
namespace {

std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (size_t n = env.size(); n > 0; --n) {
    const std::string& kv = env[n - 1];
    if (kv.find('=') == std::string::npos) {
      if (!kv.empty()) out.push_back(kv);
      continue;
    }
    if (!seen.insert(envName(kv)).second) continue;
    out.push_back(kv);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace detail

std::vector<std::string> currentEnv() {
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> removeNames(const std::vector<std::string>& env,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& kv : env) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos &&
        std::find(names.begin(), names.end(), std::string_view(kv).substr(0, eq)) != names.end()) {
      continue;
    }
    out.push_back(kv);
  }
  return out;
}

std::vector<std::string> currentEnvWithout(const std::vector<std::string>& names) {
  return removeNames(currentEnv(), names);
}

}  // namespace base::proc
