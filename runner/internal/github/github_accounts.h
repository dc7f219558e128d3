#pragma once

// The user's GitHub accounts: what GitHub reported for each token, kept in
// ~/.vemora/github-accounts.json, with the tokens themselves in a token vault. The store answers
// which account serves a repository reached over https.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/github/github_identity.h"
#include "runner/internal/github/github_vault.h"
#include "runner/internal/gitops/git_remote.h"

namespace runner::github {

// errAccountNotFound
inline const base::ErrorKind kAccountNotFound{"account not found"};

struct GitHubAccount {
  std::string ID;
  std::string Host;
  std::string Login;
  std::string Name;
  std::string AvatarURL;
  std::vector<std::string> Orgs;
  std::vector<std::string> Scopes;
  bool Default = false;
  std::string AddedAt;
  std::string GitName;
  std::string GitEmail;
  bool NeedsSignIn = false;
};
base::json::Value toJSON(const GitHubAccount& a);
// A new account on `host` as GitHub reported its token's owner; commits go under the owner's
// name, else the login.
GitHubAccount accountFromIdentity(std::string_view host, const githubIdentity& id);
base::Result<GitHubAccount> accountFromJSON(const base::json::Value& v);

// The parts of a remote that decide its account.
struct AccountRemote {
  std::string protocol;
  std::string host;
  std::string path;
};

// Whether the account can see owner/repo.
using AccessProbe = std::function<bool(const base::Context&, const std::string& owner,
                                       const std::string& repo, const GitHubAccount&)>;

// What accountFor found; `source` is "pinned", "only", "probe" or "default", empty when nothing.
struct AccountMatch {
  GitHubAccount account;
  std::string source;
  bool found = false;
};

// (owner, repo) of a remote path of exactly two non-empty segments, "/" trimmed at both ends.
std::optional<std::pair<std::string, std::string>> ownerRepoOf(std::string_view path);

// The binding key of a remote: host, "/", path.
std::string bindingKey(std::string_view host, std::string_view path);

class AccountStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `apiBase` is the GitHub API every request for the accounts goes to (githubAPIBase); empty:
  // the public one.
  AccountStore(std::string path, std::shared_ptr<tokenVault> vault, Clock now = {},
               std::string apiBase = {});

  // Sorted by login, byte order, stable.
  base::Result<std::vector<GitHubAccount>> List();
  // Adds, or replaces the account of the same host and login (login compared without case),
  // and stores the token.
  base::Result<GitHubAccount> Add(const base::Context& ctx, const std::string& token,
                                  GitHubAccount account);
  base::Status Remove(const base::Context& ctx, const std::string& id);
  base::Status SetDefault(const std::string& id);
  // An empty id removes the pin.
  base::Status Bind(const std::string& key, const std::string& id);
  // Nothing for an account it does not hold; a read or write that failed is answered.
  base::Status markNeedsSignIn(const std::string& id, bool flag);
  AccountMatch accountFor(const base::Context& ctx, const AccessProbe& probe,
                          const AccountRemote& remote);
  // Of a remote description only protocol, host and path are read.
  AccountMatch accountFor(const base::Context& ctx, const AccessProbe& probe,
                          const gitops::RemoteInfo& remote);

  std::string VaultKind() const { return vault_->Kind(); }
  tokenVault& Vault() const { return *vault_; }
  const std::string& Path() const { return path_; }
  const std::string& apiBase() const { return apiBase_; }

 private:
  struct accountsFile {
    std::vector<GitHubAccount> accounts;
    std::map<std::string, std::string> bindings;
  };
  struct accessProbe {
    std::string accountID;
    std::chrono::system_clock::time_point at;
  };

  base::Result<accountsFile> read() const;
  base::Status write(const accountsFile& f) const;

  std::mutex mu_;
  std::string path_;
  std::string apiBase_;
  std::shared_ptr<tokenVault> vault_;
  std::map<std::string, accessProbe> access_;
  Clock now_;
};

// The store over github-accounts.json in the folder .vemora of `home` (given by the caller) with
// the system's token vault (the keyring when a Secret Service answers, else github-tokens.json
// beside it), chosen at the vault's first use and told to `chosen`, over the API at `apiBase`.
// Fails only when `home` is empty.
base::Result<std::shared_ptr<AccountStore>> NewAccountStore(std::string_view home,
                                                            std::string apiBase,
                                                            VaultChosen chosen = {});

}  // namespace runner::github
