#pragma once

// GET /computes: what the machine and the runner carry, from one process snapshot.

#include <memory>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::terminal {
class Registry;
}
namespace runner::workspace {
struct ScriptRuns;
}
namespace runner::fleet {
class Dispatcher;
}

namespace runner::httpapi {

class ComputesHttp : public HttpFeature {
 public:
  ComputesHttp(std::shared_ptr<terminal::Registry> terms,
               std::shared_ptr<workspace::ScriptRuns> scripts,
               std::shared_ptr<fleet::Dispatcher> disp)
      : terms_(std::move(terms)), scripts_(std::move(scripts)), disp_(std::move(disp)) {}

  std::vector<Route> routes() override;
  void handleComputes(W& w, R& r);

 private:
  std::shared_ptr<terminal::Registry> terms_;
  std::shared_ptr<workspace::ScriptRuns> scripts_;
  std::shared_ptr<fleet::Dispatcher> disp_;
};

}  // namespace runner::httpapi
