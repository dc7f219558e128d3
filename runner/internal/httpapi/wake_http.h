#pragma once

// POST /wake and the stay-awake switch of /companion/awake.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::wake {
class Keeper;
}

namespace runner::httpapi {

class WakeHttp : public HttpFeature {
 public:
  explicit WakeHttp(std::shared_ptr<wake::Keeper> awake) : awake_(std::move(awake)) {}

  std::vector<Route> routes() override;
  void handleWake(W& w, R& r);
  void handleAwakeStatus(W& w, R& r);
  void handleAwakeSet(W& w, R& r);

 private:
  friend struct HandlerSeams;
  std::shared_ptr<wake::Keeper> awake_;
  // The delivery of Wake-on-LAN packets; empty: UDP port 9.
  std::function<base::Status(const std::string&, std::string_view)> wolTransmit_;
};

}  // namespace runner::httpapi
