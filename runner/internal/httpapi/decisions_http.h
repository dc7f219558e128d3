#pragma once

// The decision records' routes: a workspace's records, and promoting a journal decision into
// one.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class DecisionsHttp : public HttpFeature {
 public:
  // `journalPath` is empty when the runner has no journal.
  DecisionsHttp(std::shared_ptr<workspace::Manager> m, std::string journalPath)
      : m_(std::move(m)), journalPath_(std::move(journalPath)) {}

  std::vector<Route> routes() override;
  void handleDecisionsList(W& w, R& r);
  void handleDecisionPromote(W& w, R& r);

 private:
  std::shared_ptr<workspace::Manager> m_;
  std::string journalPath_;
};

}  // namespace runner::httpapi
