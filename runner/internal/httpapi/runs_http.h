#pragma once

// The agent-run routes: start, list, read, follow as Server-Sent Events, cancel and prune.

#include <memory>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::fleet {
class Dispatcher;
}  // namespace runner::fleet

namespace runner::httpapi {

class RunsHttp : public HttpFeature {
 public:
  // Without a dispatcher every route but the list answers 503 "fleet_disabled".
  explicit RunsHttp(std::shared_ptr<fleet::Dispatcher> disp) : disp_(std::move(disp)) {}

  std::vector<Route> routes() override;
  void handleRunList(W& w, R& r);
  void handleRunCreate(W& w, R& r);
  void handleRunGet(W& w, R& r);
  void handleRunPrune(W& w, R& r);
  void handleRunEvents(W& w, R& r);
  void handleRunStream(W& w, R& r);
  void handleRunCancel(W& w, R& r);

 private:
  // False after answering 503 when there is no dispatcher.
  bool fleetOn(W& w) const;

  std::shared_ptr<fleet::Dispatcher> disp_;
};

}  // namespace runner::httpapi
