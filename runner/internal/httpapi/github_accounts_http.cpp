// The GitHub account routes: decode, check, call the account store, answer.

#include "runner/internal/httpapi/github_accounts_http.h"

#include <algorithm>

#include "base/strings.h"
#include "runner/internal/github/github_accounts.h"
#include "runner/internal/github/github_identity.h"
#include "runner/internal/gitops/git_remote.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {

using runner::github::accountFromIdentity;
using runner::github::bindingKey;
using runner::github::GitHubAccount;
using runner::github::identityOf;
using runner::github::kAccountNotFound;
using runner::github::kGitHubAPIHost;
using runner::github::kGitHubHost;
using runner::github::kTokenRejected;
using runner::gitops::RemoteInfo;
using runner::gitops::remoteInfoOf;
using runner::gitops::saveToken;

namespace {

constexpr std::string_view kTokenGone =
    "The token for this account is gone from the vault — sign in again.";

void storeFailed(W& w, const base::Error& e) {
  if (e.is(kAccountNotFound)) return writeErr(w, 404, "not_found", "no such account");
  writeErr(w, 500, "accounts_unwritable", e.message());
}

}  // namespace

void accountsUnavailable(W& w) {
  writeErr(w, 503, "accounts_unavailable", "account profiles are not available on this runner");
}

std::string unsupportedHostMessage(std::string_view host) {
  return "Vemora speaks only " + std::string(kGitHubHost) + " so far, and a token for " +
         std::string(host) + " would have gone to " + std::string(kGitHubAPIHost) +
         ". Use ssh for this remote, or wait for its host adapter.";
}

std::string repoScopeWarning(const std::vector<std::string>& scopes) {
  if (scopes.empty() || std::find(scopes.begin(), scopes.end(), "repo") != scopes.end()) return {};
  return "This token has no `repo` scope — private repositories will stay invisible to it.";
}

bool GitHubAccountsHttp::accountsReady(W& w) const {
  if (store_) return true;
  accountsUnavailable(w);
  return false;
}

void GitHubAccountsHttp::handleGitHubAccounts(W& w, R&) {
  if (!accountsReady(w)) return;
  auto list = store_->List();
  if (!list) return writeErr(w, 500, "accounts_unreadable", list.error().message());
  base::json::Value accounts = base::json::Value::array();
  for (const auto& a : *list) accounts.push_back(toJSON(a));
  writeJSON(w, 200, {{"accounts", std::move(accounts)}, {"vault", store_->VaultKind()}});
}

void GitHubAccountsHttp::handleGitHubAccountAdd(W& w, R& r) {
  if (!accountsReady(w)) return;
  auto body = decodeJSON(r, {"token", "host"});
  if (refuseOversized(w, body)) return;
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  base::json::Reader in(*body);
  std::string token = base::trim(in.str("token"));
  std::string host = base::trim(in.str("host"));
  if (in.error() != nullptr) return writeErr(w, 400, "bad_request", "invalid JSON body");
  if (token.empty()) return writeErr(w, 400, "bad_request", "token is required");
  if (host.empty()) host = kGitHubHost;
  if (!base::equalFold(host, kGitHubHost)) {
    return writeErr(w, 400, "unsupported_host", unsupportedHostMessage(host));
  }
  auto id = identityOf(r.context(), store_->apiBase(), token);
  if (!id) {
    if (id.error().is(kTokenRejected)) {
      return writeErr(w, 401, "bad_token", "GitHub did not accept this token.");
    }
    return writeErr(w, 502, "github_unreachable", id.error().message());
  }
  auto stored = store_->Add(r.context(), token, accountFromIdentity(kGitHubHost, *id));
  if (!stored) return writeErr(w, 500, "accounts_unwritable", stored.error().message());
  writeJSON(w, 200,
            {{"account", toJSON(*stored)},
             {"vault", store_->VaultKind()},
             {"warning", repoScopeWarning(id->Scopes)}});
}

void GitHubAccountsHttp::handleGitHubAccountRemove(W& w, R& r) {
  if (!accountsReady(w)) return;
  if (auto ok = store_->Remove(r.context(), r.pathValue("id")); !ok) {
    return storeFailed(w, ok.error());
  }
  w.writeHeader(204);
}

void GitHubAccountsHttp::handleGitHubAccountDefault(W& w, R& r) {
  if (!accountsReady(w)) return;
  if (auto ok = store_->SetDefault(r.pathValue("id")); !ok) return storeFailed(w, ok.error());
  writeJSON(w, 200, {{"status", "ok"}});
}

void GitHubAccountsHttp::handleGitAccountBind(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!accountsReady(w)) return;
  auto body = decodeJSON(r, {"accountId"});
  if (refuseOversized(w, body)) return;
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  base::json::Reader in(*body);
  std::string id = base::trim(in.str("accountId"));
  if (in.error() != nullptr) return writeErr(w, 400, "bad_request", "invalid JSON body");
  RemoteInfo remote = remoteInfoOf(r.context(), ws->dir);
  if (remote.host.empty() || remote.path.empty()) {
    return writeErr(w, 409, "no_remote", "This repo has no remote to bind an account to.");
  }
  std::string key = bindingKey(remote.host, remote.path);
  if (auto ok = store_->Bind(key, id); !ok) return storeFailed(w, ok.error());
  writeJSON(w, 200, {{"status", "ok"}, {"repo", key}});
}

void GitHubAccountsHttp::handleGitAccountExport(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (!accountsReady(w)) return;
  auto body = decodeJSON(r, {"accountId"});
  if (refuseOversized(w, body)) return;
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  base::json::Reader in(*body);
  std::string id = base::trim(in.str("accountId"));
  if (in.error() != nullptr) return writeErr(w, 400, "bad_request", "invalid JSON body");
  auto list = store_->List();
  if (!list) return writeErr(w, 500, "accounts_unreadable", list.error().message());
  auto it =
      std::find_if(list->begin(), list->end(), [&](const GitHubAccount& a) { return a.ID == id; });
  if (it == list->end()) return writeErr(w, 404, "not_found", "no such account");
  auto token = store_->Vault().Get(r.context(), it->Host, it->Login);
  if (!token || token->empty()) return writeErr(w, 409, "needs_sign_in", kTokenGone);
  auto helper = saveToken(r.context(), ws->dir, it->Host, it->Login, *token);
  if (!helper) return writeErr(w, 500, "export_failed", helper.error().message());
  base::json::Value changed = base::json::Value::array(
      {"stored the token of " + it->Login + " in the machine credential helper (" + *helper + ")",
       "git outside Vemora now signs in to " + it->Host + " as " + it->Login});
  writeJSON(w, 200, {{"helper", *helper}, {"changed", std::move(changed)}});
}

std::vector<Route> GitHubAccountsHttp::routes() {
  using Self = GitHubAccountsHttp;
  Rows<Self> on(this);
  // clang-format off
  return {
      {"/github/accounts", {on.get(&Self::handleGitHubAccounts), on.post(&Self::handleGitHubAccountAdd)}},
      {"/github/accounts/{id}", {on.del(&Self::handleGitHubAccountRemove)}},
      {"/github/accounts/{id}/default", {on.post(&Self::handleGitHubAccountDefault)}},
      {"/workspaces/{id}/git/account", {on.post(&Self::handleGitAccountBind)}},
      {"/workspaces/{id}/git/account/export", {on.post(&Self::handleGitAccountExport)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
