#include <chrono>
#include <thread>

#include "runner/internal/terminal/registry.h"
#include "runner/internal/workspace/answer.h"
#include "runner/internal/workspace/server.h"

namespace runner::workspace {

void Server::handleUpgrade(W& w, R&) {
  if (!upgrade_) {
    writeErr(w, 501, "no_upgrade",
             "this build cannot replace itself in place — stop and start the runner instead");
    return;
  }
  int64_t shells = terms_ ? static_cast<int64_t>(terms_->LiveCount()) : 0;
  base::json::Value v = base::json::Value::object();
  v["replacing"] = true;
  v["shells"] = shells;
  writeJSON(w, 202, v);
  if (w.canFlush()) (void)w.flush();
  // The answer goes out first; the hook's own result is its business.
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back([hook = upgrade_](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)hook();
  });
}

}  // namespace runner::workspace
