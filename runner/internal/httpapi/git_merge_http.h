#pragma once

// POST git/merge (also continue and abort), GET git/conflict, POST git/resolve and POST git/rebase
// of a workspace.

#include <functional>
#include <memory>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/git_sync_http.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class GitMergeHttp : public HttpFeature {
 public:
  GitMergeHttp(std::shared_ptr<workspace::Manager> m, busyMeter& jobs,
               std::function<void()> recallKick, gitops::GitAuth git)
      : m_(std::move(m)), deps_{jobs, std::move(recallKick), std::move(git)} {}

  std::vector<Route> routes() override;
  void handleGitMerge(W& w, R& r);
  void handleGitConflict(W& w, R& r);
  void handleGitResolve(W& w, R& r);
  void handleGitRebaseInteractive(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  SyncDeps deps_;
};

}  // namespace runner::httpapi
