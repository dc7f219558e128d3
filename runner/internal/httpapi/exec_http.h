#pragma once

// POST /workspaces/{id}/exec: one command line with its output streamed back.

#include <chrono>
#include <memory>

#include "base/duration.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

class ExecHttp {
 public:
  ExecHttp(std::shared_ptr<workspace::Manager> m, busyMeter& jobs)
      : m_(std::move(m)), jobs_(jobs) {}

  void handleExec(W& w, R& r);

 private:
  friend struct HandlerSeams;

  std::shared_ptr<workspace::Manager> m_;
  busyMeter& jobs_;
  base::Duration execLimit_ = std::chrono::minutes(10);
};

}  // namespace runner::httpapi
