#include "runner/internal/workspace/exec.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::workspace {
namespace {

const RE2& secretNameRE() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

}  // namespace

std::optional<Secrets> readSecrets(const base::json::Value& body) {
  Secrets out;
  auto it = body.find("secrets");
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_object()) return std::nullopt;
  for (const auto& [name, value] : it->items()) {
    if (value.is_null()) {
      out[name] = "";
      continue;
    }
    if (!value.is_string()) return std::nullopt;
    out[name] = value.get<std::string>();
  }
  return out;
}

base::Result<std::vector<std::string>> envWithSecrets(
    const std::map<std::string, std::string, std::less<>>& secrets) {
  for (const auto& [name, value] : secrets) {
    if (!RE2::FullMatch(name, secretNameRE())) {
      return base::fail(base::Error(fmt::format(
          "secret name {} is not a valid environment variable name", base::quote(name))));
    }
  }
  std::vector<std::string> env = runnerenv::Environ();
  // The map is already in ascending byte order of the names.
  for (const auto& [name, value] : secrets) env.push_back(name + "=" + value);
  return env;
}

}  // namespace runner::workspace
