#pragma once

// POST /workspaces/{id}/exec: one command line with its output streamed back.

#include <chrono>
#include <memory>
#include <vector>

#include "base/duration.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/worlds/manager.h"

namespace runner::httpapi {

class ExecHttp : public HttpFeature {
 public:
  // `worlds` may be absent.
  ExecHttp(std::shared_ptr<workspace::Manager> m, busyMeter& jobs,
           std::shared_ptr<worlds::Worlds> worlds = nullptr)
      : m_(std::move(m)), jobs_(jobs), worlds_(std::move(worlds)) {}

  std::vector<Route> routes() override;
  void handleExec(W& w, R& r);

 private:
  friend struct HandlerSeams;

  std::shared_ptr<workspace::Manager> m_;
  busyMeter& jobs_;
  std::shared_ptr<worlds::Worlds> worlds_;
  base::Duration execLimit_ = std::chrono::minutes(10);
};

}  // namespace runner::httpapi
