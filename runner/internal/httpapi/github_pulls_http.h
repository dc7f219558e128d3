#pragma once

// The pull-request routes of a workspace: list and open pull requests, read and write review
// comments, submit a review, all under the GitHub account the repository's remote belongs to.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runner/internal/github/github_pulls.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::github {
class AccountStore;
}  // namespace runner::github

namespace runner::httpapi {

class GitHubPullsHttp : public HttpFeature {
 public:
  // `store` may be null: every request then answers 401 "auth_required".
  GitHubPullsHttp(std::shared_ptr<workspace::Manager> m,
                  std::shared_ptr<github::AccountStore> store)
      : m_(std::move(m)), store_(std::move(store)) {}

  std::vector<Route> routes() override;
  void handleGitPulls(W& w, R& r);
  void handleGitPullComments(W& w, R& r);
  void handleGitPullReview(W& w, R& r);

 private:
  struct Target {
    WsDir ws;
    int64_t number;  // 0 on routes without one
    github::prContext pc;
  };
  // The workspace, the route's number when `numbered`, and the pull-request context, in that
  // order; answers the first failure itself.
  std::optional<Target> pullRequestOf(W& w, R& r, bool numbered) const;

  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<github::AccountStore> store_;
};

// The route's {number}: a decimal integer above 0; answers 400 and gives nothing otherwise.
std::optional<int64_t> prNumberOf(W& w, R& r);

struct PRErr {
  int status;
  std::string_view code;
};
// The status and code of a pull-request failure.
PRErr prErr(const base::Error& err);
void writePRErr(W& w, const base::Error& err);

}  // namespace runner::httpapi
