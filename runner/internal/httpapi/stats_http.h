#pragma once

// GET /stats: the machine and what each terminal session uses.

#include <memory>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::terminal {
class Registry;
}

namespace runner::httpapi {

class StatsHttp : public HttpFeature {
 public:
  explicit StatsHttp(std::shared_ptr<terminal::Registry> terms) : terms_(std::move(terms)) {}

  std::vector<Route> routes() override;
  void handleStats(W& w, R& r);

 private:
  std::shared_ptr<terminal::Registry> terms_;
};

}  // namespace runner::httpapi
