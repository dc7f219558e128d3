#pragma once

// A workspace repository's remote routes: its description with the account git would use, the
// switch between https and ssh, a probe of the remote, sign-in with a token, and the SSH key.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::github {
class AccountStore;
struct GitHubAccount;
}  // namespace runner::github
namespace runner::gitops {
struct RemoteInfo;
}  // namespace runner::gitops

namespace runner::httpapi {

class GitRemoteHttp : public HttpFeature {
 public:
  // `store` may be null: the remote shows no account and sign-in answers 503.
  GitRemoteHttp(std::shared_ptr<workspace::Manager> m, std::shared_ptr<github::AccountStore> store,
                gitops::GitAuth git)
      : m_(std::move(m)), store_(std::move(store)), git_(std::move(git)) {}

  std::vector<Route> routes() override;
  void handleGitRemote(W& w, R& r);
  void handleGitRemoteProtocol(W& w, R& r);
  void handleGitRemoteCheck(W& w, R& r);
  void handleGitAuth(W& w, R& r);
  void handleGitSSHKey(W& w, R& r);

  // The remote with the account git would use, found without an access probe.
  gitops::RemoteInfo withAccount(const base::Context& ctx, gitops::RemoteInfo remote) const;

 private:
  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<github::AccountStore> store_;
  gitops::GitAuth git_;
};

// A code and sentence when the token does not see the remote's repository; both empty when it
// does, or when the remote's path names no owner and repository.
struct RepoVerdict {
  std::string code;
  std::string message;
};
RepoVerdict repoVerdict(const base::Context& ctx, const std::string& api, const std::string& token,
                        const github::GitHubAccount& account, const gitops::RemoteInfo& remote);

// A user for a rewritten remote URL: letters, digits, ".", "_" and "-", not first "-".
bool plainUserName(std::string_view user);

}  // namespace runner::httpapi
