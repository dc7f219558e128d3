#pragma once

// Reach into the server's test seams from the handler tests.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runner/internal/workspace/server.h"

namespace runner::workspace {

struct HandlerSeams {
  using Transmit = std::function<base::Status(const std::string&, std::string_view)>;
  static void setWolTransmit(Server& s, Transmit t) { s.wolTransmit_ = std::move(t); }
  static void setExecLimit(Server& s, base::Duration d) { s.execLimit_ = d; }
  static void setStayAwake(Server& s, std::shared_ptr<wake::Keeper> k) { s.awake_ = std::move(k); }
};

}  // namespace runner::workspace
