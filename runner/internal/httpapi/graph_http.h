#pragma once

// The graph routes: a whole flow contract checked, planned and run in memory up to its first
// gated step, and one coded block run on the shell lane with the request's inputs and secrets.
// Neither stores anything.

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class GraphHttp : public HttpFeature {
 public:
  explicit GraphHttp(busyMeter& jobs) : jobs_(jobs) {}

  std::vector<Route> routes() override;
  void handleGraphExecute(W& w, R& r);
  void handleGraphInvoke(W& w, R& r);

 private:
  busyMeter& jobs_;
};

}  // namespace runner::httpapi
