#pragma once

// The worktree routes of a workspace: list, add, remove.

#include <memory>
#include <vector>

#include "base/task_set.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class WorktreesHttp : public HttpFeature {
 public:
  WorktreesHttp(std::shared_ptr<workspace::Manager> m, base::TaskSet& tasks)
      : m_(std::move(m)), tasks_(tasks) {}

  std::vector<Route> routes() override;
  void handleWorktreeList(W& w, R& r);
  void handleWorktreeAdd(W& w, R& r);
  void handleWorktreeRemove(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  // The server's: warm-ups outlive their request and end when the server closes.
  base::TaskSet& tasks_;
};

}  // namespace runner::httpapi
