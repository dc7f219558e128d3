#pragma once

// What the bridge tests share: a runner state on a test's own address, and the events a stream
// or socket sends, collected so that a test can wait for them.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/http/server.h"
#include "desktop/src/runner_bridge/bridge_state.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/json.h"

namespace desktop::runner_bridge::testing {

inline std::unique_ptr<runner_link::RunnerState> runnerAt(const std::string& address,
                                                          const std::string& token = "tok-123",
                                                          base::Environment settings = {}) {
  return std::make_unique<runner_link::RunnerState>(token, "https://web.invalid",
                                                    "/nonexistent/workspaces",
                                                    runner_link::RunnerHost(address), settings);
}

// An address where nothing listens: a port just bound and let go.
inline std::string freeAddress() {
  auto l = base::http::Listener::listen("127.0.0.1:0");
  return l ? l->address() : "127.0.0.1:1";
}

class Events {
 public:
  EventSink sink() {
    return [this](const shell::Json& e) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(e);
      }
      cv_.notify_all();
    };
  }

  // Waits until an event of `kind` has come (10 s at most).
  bool waitFor(const std::string& kind, size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return countLocked(kind) >= count; });
  }
  bool waitUntil(const std::function<bool(const std::vector<shell::Json>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(events_); });
  }

  std::vector<shell::Json> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t count(const std::string& kind) const {
    std::lock_guard lock(mu_);
    return countLocked(kind);
  }
  // The decoded bytes of every "chunk" or "binary" event, joined.
  std::string joined(const std::string& kind) const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : events_) {
      if (e["kind"] != kind) continue;
      auto bytes = base::base64Decode(e["data"].get<std::string>());
      if (bytes) out += *bytes;
    }
    return out;
  }
  // The reason of the one "close" event; "" when there is none.
  std::string closeReason() const {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e["kind"] == "close") return e["reason"].get<std::string>();
    }
    return "";
  }

 private:
  size_t countLocked(const std::string& kind) const {
    size_t n = 0;
    for (const auto& e : events_) n += e["kind"] == kind;
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<shell::Json> events_;
};

}  // namespace desktop::runner_bridge::testing
