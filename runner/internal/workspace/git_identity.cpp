#include "runner/internal/workspace/git_identity.h"

#include <optional>
#include <utility>
#include <vector>

#include "runner/internal/workspace/git_remote.h"
#include "runner/internal/workspace/github_accounts.h"

namespace runner::workspace {
namespace {

std::optional<GitHubAccount> servingAccount(const base::Context& ctx, const std::string& dir,
                                            AccountStore& store) {
  RemoteInfo remote = remoteInfoOf(ctx, dir);
  AccountMatch m = store.accountFor(ctx, {}, remote);
  if (!m.found) return std::nullopt;
  return m.account;
}

std::string nameOf(const GitHubAccount& a) { return a.GitName.empty() ? a.Login : a.GitName; }

}  // namespace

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

GitIdentityResolver identityResolverFor(std::shared_ptr<AccountStore> store) {
  return [store](const base::Context& ctx, const std::string& dir) -> std::optional<GitIdentity> {
    auto a = servingAccount(ctx, dir, *store);
    if (!a || a->GitEmail.empty()) return std::nullopt;
    return GitIdentity{nameOf(*a), a->GitEmail};
  };
}

GitIdentityAnswer effectiveIdentity(const base::Context& ctx, const std::string& dir,
                                    AccountStore* store) {
  if (std::string email = gitConfigValue(ctx, dir, "--local", "user.email"); !email.empty()) {
    return {gitConfigValue(ctx, dir, "--local", "user.name"), email, "repo", ""};
  }
  if (store != nullptr) {
    if (auto a = servingAccount(ctx, dir, *store); a && !a->GitEmail.empty()) {
      return {nameOf(*a), a->GitEmail, "profile", a->Login};
    }
  }
  std::string name = gitConfigValue(ctx, dir, "", "user.name");
  if (std::string email = gitConfigValue(ctx, dir, "", "user.email"); !email.empty()) {
    return {name, email, "machine", ""};
  }
  return {"", "", "none", ""};
}

}  // namespace runner::workspace
