#include "runner/internal/github/credentials.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "runner/internal/github/github_identity.h"
#include "runner/internal/gitops/git_askpass.h"
#include "runner/internal/gitops/git_remote.h"

namespace runner::github {

using runner::gitops::gitConfigValue;
using runner::gitops::GitCredentialResolver;
using runner::gitops::GitCredentialSession;
using runner::gitops::GitIdentity;
using runner::gitops::GitIdentityAnswer;
using runner::gitops::GitIdentityResolver;
using runner::gitops::remoteForCommand;
using runner::gitops::RemoteInfo;
using runner::gitops::remoteInfoOf;
using runner::gitops::startCredentialSession;

namespace {

std::optional<GitHubAccount> servingAccount(const base::Context& ctx, const std::string& dir,
                                            AccountStore& store) {
  RemoteInfo remote = remoteInfoOf(ctx, dir);
  AccountMatch m = store.accountFor(ctx, {}, remote);
  if (!m.found) return std::nullopt;
  return m.account;
}

std::string nameOf(const GitHubAccount& a) { return a.GitName.empty() ? a.Login : a.GitName; }

// The git command that asked goes on without the account either way; the log keeps the failure,
// since the account list would show the account as signed in.
void noteNeedsSignIn(AccountStore& store, const std::string& id) {
  if (auto st = store.markNeedsSignIn(id, true); !st) {
    std::fprintf(stderr, "github: account %s: sign-in mark not saved: %s\n", id.c_str(),
                 st.error().message().c_str());
  }
}

}  // namespace

AccessProbe accessProbeFor(std::shared_ptr<AccountStore> store) {
  return [store](const base::Context& ctx, const std::string& owner, const std::string& repo,
                 const GitHubAccount& account) {
    auto token = store->Vault().Get(ctx, account.Host, account.Login);
    if (!token) return false;
    auto seen = repoAccess(ctx, store->apiBase(), *token, owner, repo);
    if (!seen && seen.error().is(kTokenRejected)) noteNeedsSignIn(*store, account.ID);
    return seen.has_value();
  };
}

GitCredentialResolver credentialResolverFor(std::shared_ptr<AccountStore> store) {
  return [store](const base::Context& ctx, const std::string& dir,
                 const std::vector<std::string>& args) -> std::unique_ptr<GitCredentialSession> {
    RemoteInfo remote = remoteForCommand(ctx, dir, args);
    AccountMatch m = store->accountFor(ctx, accessProbeFor(store), remote);
    if (!m.found) return nullptr;
    auto token = store->Vault().Get(ctx, m.account.Host, m.account.Login);
    if (!token || token->empty()) {
      // A keyring that failed to answer says nothing about the token: only a token that is not
      // there asks the user to sign in again.
      if (token || token.error().is(kNotInVault)) noteNeedsSignIn(*store, m.account.ID);
      return nullptr;
    }
    auto s = startCredentialSession(remote.host, m.account.Login, std::move(*token));
    if (!s) return nullptr;
    return std::move(*s);
  };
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

}  // namespace runner::github
