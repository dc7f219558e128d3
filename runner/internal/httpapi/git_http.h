#pragma once

// A workspace's git routes: status, diffs, changes between revisions, file contents at a
// revision, history, branches, blame and commits.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

// The history count of a query value: 30 unless it is a decimal number from 1 to 500.
int logCountOf(std::string_view text);

class GitHttp : public HttpFeature {
 public:
  GitHttp(std::shared_ptr<workspace::Manager> m, std::function<void()> recallKick,
          gitops::GitAuth git)
      : m_(std::move(m)), recallKick_(std::move(recallKick)), git_(std::move(git)) {}

  std::vector<Route> routes() override;
  void handleStatus(W& w, R& r);
  void handleDiff(W& w, R& r);
  void handleChanges(W& w, R& r);
  void handleShow(W& w, R& r);
  void handleLog(W& w, R& r);
  void handleBranches(W& w, R& r);
  void handleBlame(W& w, R& r);
  void handleCommit(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  std::function<void()> recallKick_;
  gitops::GitAuth git_;
};

}  // namespace runner::httpapi
