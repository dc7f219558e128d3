#pragma once

// The lane routes: the runner's lane table, the exposure of a block graph over it, and the
// approval requests of its human lanes with the verdicts people give them.

#include <memory>
#include <string>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/lanes/registry.h"

namespace runner::httpapi {

class LanesHttp : public HttpFeature {
 public:
  // Either may be missing: the routes that need it then answer 503, with `whyNoLanes` as the
  // lane routes' message when it says why there is no lane table.
  LanesHttp(std::shared_ptr<const lanes::LaneView> lanes, lanes::HumanQueues approvals,
            std::string whyNoLanes = {})
      : lanes_(std::move(lanes)),
        approvals_(std::move(approvals)),
        whyNoLanes_(std::move(whyNoLanes)) {}

  std::vector<Route> routes() override;
  void handleLanes(W& w, R& r);
  void handlePrivacyMap(W& w, R& r);
  void handleApprovals(W& w, R& r);
  void handleApprovalAnswer(W& w, R& r);

 private:
  std::shared_ptr<const lanes::LaneView> lanes_;
  const lanes::HumanQueues approvals_;
  const std::string whyNoLanes_;
};

}  // namespace runner::httpapi
