#pragma once

// The GitHub account routes: list, add from a token, remove, choose the default, pin a
// workspace's remote to an account, and hand an account's token to git's credential helper.

#include <memory>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::github {
class AccountStore;
}  // namespace runner::github

namespace runner::httpapi {

class GitHubAccountsHttp : public HttpFeature {
 public:
  // Without a store every route answers 503 "accounts_unavailable".
  GitHubAccountsHttp(std::shared_ptr<workspace::Manager> m,
                     std::shared_ptr<github::AccountStore> store)
      : m_(std::move(m)), store_(std::move(store)) {}

  std::vector<Route> routes() override;
  void handleGitHubAccounts(W& w, R& r);
  void handleGitHubAccountAdd(W& w, R& r);
  void handleGitHubAccountRemove(W& w, R& r);
  void handleGitHubAccountDefault(W& w, R& r);
  void handleGitAccountBind(W& w, R& r);
  void handleGitAccountExport(W& w, R& r);

 private:
  // False (and the 503 answered) without a store.
  bool accountsReady(W& w) const;

  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<github::AccountStore> store_;
};

// The 503 of a runner without an account store.
void accountsUnavailable(W& w);
// "Vemora speaks only github.com so far, ..." for a token bound for `host`.
std::string unsupportedHostMessage(std::string_view host);
// The warning for a token whose scopes lack "repo"; empty when it reports none at all.
std::string repoScopeWarning(const std::vector<std::string>& scopes);

}  // namespace runner::httpapi
