#pragma once

// Listing, cloning, opening and creating workspaces, the folder picker and the project views.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::workspace {
class Groups;
}  // namespace runner::workspace

namespace runner::httpapi {

class WorkspacesHttp : public HttpFeature {
 public:
  WorkspacesHttp(std::shared_ptr<workspace::Manager> m, std::shared_ptr<workspace::Groups> groups,
                 busyMeter& jobs, std::function<void()> recallKick, gitops::GitAuth git)
      : m_(std::move(m)),
        groups_(std::move(groups)),
        jobs_(jobs),
        recallKick_(std::move(recallKick)),
        git_(std::move(git)) {}

  std::vector<Route> routes() override;
  void handleList(W& w, R& r);
  void handleEnsure(W& w, R& r);
  void handleOpenLocal(W& w, R& r);
  void handleCreateLocal(W& w, R& r);
  void handleBrowse(W& w, R& r);
  void handleProject(W& w, R& r);
  void handleProjectID(W& w, R& r);

 private:
  // The listing's answer as last built, and the counts it is right at.
  struct Kept {
    uint64_t changes = 0;
    uint64_t groups = 0;
    std::string body;
  };
  static void writeList(W& w, const std::string& body);
  // Publishes an answer (nullptr: none is right any more).
  void keep(std::shared_ptr<const Kept> k);
  // The answer last published, as this thread last took it: the shared answer is taken again
  // only when another was published since, so listings on several threads do not all count
  // references on one answer.
  const Kept* published();

  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<workspace::Groups> groups_;
  busyMeter& jobs_;
  std::function<void()> recallKick_;
  gitops::GitAuth git_;
  std::atomic<std::shared_ptr<const Kept>> kept_;
  std::atomic<uint64_t> keptVersion_{0};
  const uint64_t id_ = nextID();
  static uint64_t nextID();
};

}  // namespace runner::httpapi
