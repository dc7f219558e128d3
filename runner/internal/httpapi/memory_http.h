#pragma once

// The assistant memory's routes: what it recalls with its prompt block, remembering one entry,
// and folding old episodes into a summary.

#include <memory>
#include <utility>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::memory {
class Service;
}  // namespace runner::memory

namespace runner::httpapi {

class MemoryHttp : public HttpFeature {
 public:
  // `mem` may be absent: the runner has no memory service on the server.
  MemoryHttp(std::shared_ptr<memory::Service> mem, busyMeter& jobs)
      : mem_(std::move(mem)), jobs_(jobs) {}

  std::vector<Route> routes() override;
  void handleMemory(W& w, R& r);
  void handleRemember(W& w, R& r);
  void handleConsolidate(W& w, R& r);

 private:
  bool memReady(W& w) const;

  std::shared_ptr<memory::Service> mem_;
  busyMeter& jobs_;
};

}  // namespace runner::httpapi
