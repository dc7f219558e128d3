#include "runner/internal/gitops/git_identity.h"

#include <optional>
#include <utility>
#include <vector>

namespace runner::gitops {
base::json::Value toJSON(const GitIdentityAnswer& id) {
  base::json::Value v = base::json::Value::object();
  v["name"] = id.Name;
  v["email"] = id.Email;
  v["source"] = id.Source;
  base::json::omitEmpty(v, "account", id.Account);
  return v;
}

std::string gitConfigValue(const base::Context& ctx, const std::string& dir,
                           const std::string& scope, const std::string& key) {
  std::vector<std::string> args{"config"};
  if (!scope.empty()) args.push_back(scope);
  args.push_back("--get");
  args.push_back(key);
  auto out = gitOut(ctx, dir, kGitShort, args);
  return out ? *out : std::string();
}

}  // namespace runner::gitops
