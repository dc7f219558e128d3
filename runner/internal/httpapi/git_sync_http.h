#pragma once

// POST git/fetch, git/pull, git/push and git/checkout of a workspace, and the runner of every git
// operation that may leave the repository mid-merge.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task_set.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::review {
class ReviewService;
}

namespace runner::httpapi {

// What the synchronising handlers share: the busy meter they count on, the re-index hook
// called after a change of the work tree, and what their git commands are offered.
struct SyncDeps {
  busyMeter& jobs;
  std::function<void()> recallKick;
  gitops::GitAuth git;
};

// Runs one synchronising git command and writes the whole answer: 200 with the syncResult, or
// 409 with the conflict code when conflicts are listed, "auth_required" when git wanted
// credentials, else the failure code. After a success the branch's upstream is set to
// upstreamTarget when one is given.
void runSyncOp(const SyncDeps& deps, W& w, R& r, const std::string& dir, std::string_view failCode,
               std::string_view conflictCode, const std::vector<std::string>& args,
               const std::string& upstreamTarget = {});

// 409 {error, output, state, conflicts} for a syncResult.
void writeSyncFailure(W& w, std::string_view code, const gitops::syncResult& res);

// The answer to a failed pull plan: 409 with the refusal and the merge state, or 500.
void writeRefusal(W& w, R& r, const std::string& dir, const base::Error& err);

class GitSyncHttp : public HttpFeature {
 public:
  // After each successful push `reviews`, when given, is asked on a task of `tasks` to review
  // what was pushed.
  GitSyncHttp(std::shared_ptr<workspace::Manager> m, busyMeter& jobs,
              std::function<void()> recallKick, gitops::GitAuth git, base::TaskSet& tasks,
              std::shared_ptr<review::ReviewService> reviews = nullptr)
      : m_(std::move(m)),
        deps_{jobs, std::move(recallKick), std::move(git)},
        tasks_(tasks),
        reviews_(std::move(reviews)) {}

  std::vector<Route> routes() override;
  void handleGitFetch(W& w, R& r);
  void handleGitPull(W& w, R& r);
  void handleGitPush(W& w, R& r);
  void handleGitCheckout(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  SyncDeps deps_;
  base::TaskSet& tasks_;
  std::shared_ptr<review::ReviewService> reviews_;
};

}  // namespace runner::httpapi
