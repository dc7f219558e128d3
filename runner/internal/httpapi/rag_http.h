#pragma once

// The ask route: a question answered from the search index in rounds, and remembered.

#include <memory>
#include <utility>
#include <vector>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::rag {
struct Loop;
}  // namespace runner::rag
namespace runner::memory {
class Service;
}  // namespace runner::memory

namespace runner::httpapi {

class RagHttp : public HttpFeature {
 public:
  // `loop` may be absent: the runner built no ask loop. `mem` may be absent while it exists.
  RagHttp(std::shared_ptr<const rag::Loop> loop, std::shared_ptr<memory::Service> mem,
          busyMeter& jobs)
      : loop_(std::move(loop)), mem_(std::move(mem)), jobs_(jobs) {}

  std::vector<Route> routes() override;
  void handleAsk(W& w, R& r);

 private:
  bool ragReady(W& w) const;

  std::shared_ptr<const rag::Loop> loop_;
  std::shared_ptr<memory::Service> mem_;
  busyMeter& jobs_;
};

}  // namespace runner::httpapi
