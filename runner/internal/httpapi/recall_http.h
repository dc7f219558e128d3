#pragma once

// The search index's routes: search (over all sources, or over the files of one workspace's
// group), its status, a reindex in the background, and its vocabulary.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::recall {
class RecallService;
}  // namespace runner::recall
namespace runner::workspace {
class Groups;
}  // namespace runner::workspace

namespace runner::httpapi {

class RecallHttp : public HttpFeature {
 public:
  // `recall` may be absent: the runner made no index, and every route says so.
  RecallHttp(std::shared_ptr<recall::RecallService> recall, std::shared_ptr<workspace::Manager> m,
             std::shared_ptr<workspace::Groups> groups, busyMeter& jobs)
      : recall_(std::move(recall)), m_(std::move(m)), groups_(std::move(groups)), jobs_(jobs) {}

  std::vector<Route> routes() override;
  void handleRecall(W& w, R& r);
  void handleRecallStatus(W& w, R& r);
  void handleRecallReindex(W& w, R& r);
  void handleRecallTerms(W& w, R& r);

  // The real folders of the workspaces in the id's group (the id alone without one); members
  // whose folder does not resolve are left out.
  std::vector<std::string> contourRoots(const std::string& id) const;

 private:
  bool recallReady(W& w) const;

  std::shared_ptr<recall::RecallService> recall_;
  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<workspace::Groups> groups_;
  busyMeter& jobs_;
};

}  // namespace runner::httpapi
