// The remote routes: decode, check, call the remote probes and the account store, answer.

#include "runner/internal/httpapi/git_remote_http.h"

#include <algorithm>

#include "base/strings.h"
#include "runner/internal/github/github_accounts.h"
#include "runner/internal/github/github_identity.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/git_remote.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/github_accounts_http.h"

namespace runner::httpapi {

using runner::github::accountFromIdentity;
using runner::github::AccountMatch;
using runner::github::bindingKey;
using runner::github::GitHubAccount;
using runner::github::identityOf;
using runner::github::kGitHubHost;
using runner::github::kNoRepoAccess;
using runner::github::kTokenRejected;
using runner::github::ownerRepoOf;
using runner::github::repoAccess;
using runner::github::ssoRequiredOf;
using runner::gitops::checkRemote;
using runner::gitops::defaultRemote;
using runner::gitops::generateSSHKey;
using runner::gitops::gitOut;
using runner::gitops::kGitShort;
using runner::gitops::redactRemoteURL;
using runner::gitops::RemoteCheck;
using runner::gitops::RemoteInfo;
using runner::gitops::remoteInfoOf;

namespace {

bool singleLine(std::string_view s) {
  return s.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

bool plainUserName(std::string_view user) {
  if (user.empty() || user.front() == '-') return false;
  return std::all_of(user.begin(), user.end(),
                     [](char c) { return base::isAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

RemoteInfo GitRemoteHttp::withAccount(const base::Context& ctx, RemoteInfo remote) const {
  if (!store_) return remote;
  AccountMatch m = store_->accountFor(ctx, {}, remote);
  if (m.found) {
    remote.account = toJSON(m.account);
    remote.accountSource = m.source;
  }
  return remote;
}

RepoVerdict repoVerdict(const base::Context& ctx, const std::string& api, const std::string& token,
                        const GitHubAccount& account, const RemoteInfo& remote) {
  auto ownerRepo = ownerRepoOf(remote.path);
  if (!ownerRepo) return {};
  const auto& [owner, repo] = *ownerRepo;
  auto seen = repoAccess(ctx, api, token, owner, repo);
  if (seen) return {};
  const base::Error& e = seen.error();
  if (auto sso = ssoRequiredOf(e)) {
    return {"sso_required",
            "The token is valid but not authorized for this organization (SAML SSO). Authorize "
            "it here and try again: " +
                sso->URL};
  }
  if (e.is(kNoRepoAccess)) {
    std::string msg = account.Login + " does not see " + owner + "/" + repo +
                      ". Either the account has no access, or the token was issued without it.";
    if (!account.Orgs.empty()) msg += " It belongs to: " + joined(account.Orgs, ", ") + ".";
    return {"no_access", msg};
  }
  if (e.is(kTokenRejected)) return {"bad_token", "GitHub did not accept this token."};
  return {"github_unreachable", e.message()};
}

void GitRemoteHttp::handleGitRemote(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  writeJSON(w, 200, toJSON(withAccount(r.context(), remoteInfoOf(r.context(), ws->dir))));
}

void GitRemoteHttp::handleGitRemoteProtocol(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto body = decodeJSON(r, {"protocol", "user"});
  if (refuseOversized(w, body)) return;
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  base::json::Reader in(*body);
  std::string protocol = in.str("protocol");
  std::string user = in.str("user");
  if (in.error() != nullptr) return writeErr(w, 400, "bad_request", "invalid JSON body");
  if (protocol != "https" && protocol != "ssh") {
    return writeErr(w, 400, "bad_request", "protocol must be https or ssh");
  }
  if (!singleLine(user)) return writeErr(w, 400, "bad_request", "must be a single line");
  // "@", ":" or "/" in the user would point the remote at another host or path.
  if (!user.empty() && !plainUserName(user)) {
    return writeErr(w, 400, "bad_request", "user must be a plain user name");
  }
  RemoteInfo remote = remoteInfoOf(r.context(), ws->dir);
  if (remote.name.empty()) {
    return writeErr(w, 409, "no_remote", "This repo has no remote to switch.");
  }
  if (remote.host.empty() || remote.path.empty()) {
    return writeErr(w, 409, "unsupported_remote",
                    "Cannot rewrite " + redactRemoteURL(remote.url) + " — set the URL by hand.");
  }
  std::string url;
  if (protocol == "ssh") {
    url = (user.empty() ? "git" : user) + "@" + remote.host + ":" + remote.path + ".git";
  } else if (user.empty() || user == "git") {
    url = "https://" + remote.host + "/" + remote.path + ".git";
  } else {
    url = "https://" + user + "@" + remote.host + "/" + remote.path + ".git";
  }
  auto set = gitOut(r.context(), ws->dir, kGitShort, {"remote", "set-url", remote.name, url});
  if (!set) return writeErr(w, 500, "git_failed", set.error().message());
  writeJSON(w, 200, toJSON(remoteInfoOf(r.context(), ws->dir)));
}

void GitRemoteHttp::handleGitRemoteCheck(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  std::string name = defaultRemote(r.context(), ws->dir);
  if (name.empty()) {
    return writeJSON(
        w, 200, {{"ok", false}, {"code", "no_remote"}, {"output", "This repo has no remote."}});
  }
  RemoteCheck c = checkRemote(r.context(), git_, ws->dir, name);
  writeJSON(w, 200, {{"ok", c.code.empty()}, {"code", c.code}, {"output", c.output}});
}

void GitRemoteHttp::handleGitAuth(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto body = decodeJSON(r, {"token"});
  if (refuseOversized(w, body)) return;
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  base::json::Reader in(*body);
  std::string token = base::trim(in.str("token"));
  if (in.error() != nullptr) return writeErr(w, 400, "bad_request", "invalid JSON body");
  if (token.empty()) return writeErr(w, 400, "bad_request", "token is required");
  if (!singleLine(token)) return writeErr(w, 400, "bad_request", "token: must be a single line");
  RemoteInfo remote = remoteInfoOf(r.context(), ws->dir);
  if (remote.name.empty()) {
    return writeErr(w, 409, "no_remote", "This repo has no remote to sign in to.");
  }
  if (remote.protocol != "https") {
    return writeErr(w, 409, "not_https",
                    "The remote speaks " + remote.protocol +
                        " — switch it to https to use a token, or add an ssh key.");
  }
  if (remote.host.empty()) {
    return writeErr(w, 409, "unsupported_remote",
                    "Cannot read a host out of " + redactRemoteURL(remote.url) + ".");
  }
  if (!base::equalFold(remote.host, kGitHubHost)) {
    return writeErr(w, 409, "unsupported_host", unsupportedHostMessage(remote.host));
  }
  if (!store_) return accountsUnavailable(w);
  auto id = identityOf(r.context(), store_->apiBase(), token);
  if (!id) {
    if (id.error().is(kTokenRejected)) {
      return writeErr(w, 401, "bad_token", "GitHub did not accept this token.");
    }
    return writeErr(w, 502, "github_unreachable", id.error().message());
  }
  auto stored = store_->Add(r.context(), token, accountFromIdentity(remote.host, *id));
  if (!stored) return writeErr(w, 500, "accounts_unwritable", stored.error().message());
  RepoVerdict verdict = repoVerdict(r.context(), store_->apiBase(), token, *stored, remote);
  if (verdict.code.empty() && !remote.host.empty() && !remote.path.empty()) {
    // A binding that cannot be saved is this request's failure: the account would not serve
    // the repository as the answer says.
    if (auto bound = store_->Bind(bindingKey(remote.host, remote.path), stored->ID); !bound) {
      return writeErr(w, 500, "accounts_unwritable", bound.error().message());
    }
  }
  writeJSON(w, 200,
            {{"ok", verdict.code.empty()},
             {"code", verdict.code},
             {"output", verdict.message},
             {"account", toJSON(*stored)},
             {"vault", store_->VaultKind()},
             {"warning", repoScopeWarning(id->Scopes)},
             {"remote", toJSON(remoteInfoOf(r.context(), ws->dir))}});
}

void GitRemoteHttp::handleGitSSHKey(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto made = generateSSHKey(r.context());
  if (!made) return writeErr(w, 500, "ssh_failed", made.error().message());
  writeJSON(w, 200, {{"key", toJSON(made->key)}, {"created", made->created}});
}

std::vector<Route> GitRemoteHttp::routes() {
  Rows<GitRemoteHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/git/remote", {on.get(&GitRemoteHttp::handleGitRemote), on.post(&GitRemoteHttp::handleGitRemoteProtocol)}},
      {"/workspaces/{id}/git/remote/check", {on.post(&GitRemoteHttp::handleGitRemoteCheck)}},
      {"/workspaces/{id}/git/auth", {on.post(&GitRemoteHttp::handleGitAuth)}},
      {"/workspaces/{id}/git/ssh-key", {on.post(&GitRemoteHttp::handleGitSSHKey)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
