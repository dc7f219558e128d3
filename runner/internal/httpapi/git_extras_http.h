#pragma once

// POST git/restore, GET and POST git/stash, POST git/branch, POST and DELETE git/tag, POST
// git/cherry-pick and POST git/revert of a workspace.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/git_sync_http.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class GitExtrasHttp : public HttpFeature {
 public:
  GitExtrasHttp(std::shared_ptr<workspace::Manager> m, busyMeter& jobs,
                std::function<void()> recallKick, gitops::GitAuth git)
      : m_(std::move(m)), deps_{jobs, std::move(recallKick), std::move(git)} {}

  std::vector<Route> routes() override;
  void handleGitRestore(W& w, R& r);
  void handleGitStashList(W& w, R& r);
  void handleGitStash(W& w, R& r);
  void handleGitBranchOp(W& w, R& r);
  void handleGitTag(W& w, R& r);
  void handleGitCherryPick(W& w, R& r);
  void handleGitRevert(W& w, R& r);

 private:
  // The shared body of cherry-pick and revert.
  void pickish(W& w, R& r, std::string_view verb, std::string_view failCode,
               std::string_view conflictCode, const std::vector<std::string>& extra);

  std::shared_ptr<workspace::Manager> m_;
  SyncDeps deps_;
};

}  // namespace runner::httpapi
