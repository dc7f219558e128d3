#pragma once

// /healthz, the in-place upgrade and the companion's context.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "runner/internal/workspace/agent_capability.h"
#include "runner/internal/workspace/handler.h"

namespace runner::terminal {
class Registry;
}

namespace runner::workspace {

// The product build that /healthz reports.
inline constexpr std::string_view kBuild = "0.7.84";

class HealthHttp {
 public:
  HealthHttp(std::shared_ptr<terminal::Registry> terms, std::function<int64_t()> busy,
             backgroundTasks& tasks)
      : terms_(std::move(terms)), busy_(std::move(busy)), tasks_(tasks) {}

  void handleHealthz(W& w, R& r);
  void handleUpgrade(W& w, R& r);
  void handleCompanionContext(W& w, R& r);

 private:
  friend struct ServerTestAccess;
  AgentsView agentsView(R& r);

  std::shared_ptr<terminal::Registry> terms_;
  std::function<int64_t()> busy_;
  backgroundTasks& tasks_;
  // Replaces the running program; no option sets it, so this build answers 501.
  std::function<base::Status()> upgrade_;
};

}  // namespace runner::workspace
