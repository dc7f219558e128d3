#pragma once

// The identity route of a workspace: whose name and e-mail a commit there would carry.

#include <memory>
#include <utility>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::github {
class AccountStore;
}  // namespace runner::github

namespace runner::httpapi {

class GitIdentityHttp : public HttpFeature {
 public:
  // `store` may be null: the answer then never comes from an account.
  GitIdentityHttp(std::shared_ptr<workspace::Manager> m,
                  std::shared_ptr<github::AccountStore> store)
      : m_(std::move(m)), store_(std::move(store)) {}

  std::vector<Route> routes() override;
  void handleGitIdentity(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<github::AccountStore> store_;
};

}  // namespace runner::httpapi
