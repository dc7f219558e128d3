#include <memory>

#include "runner/internal/terminal/registry.h"
#include "runner/internal/workspace/server.h"

namespace runner::workspace {

std::function<void()> busyMeter::begin() {
  n_.fetch_add(1, std::memory_order_relaxed);
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [this, done] {
    if (!done->exchange(true)) n_.fetch_sub(1, std::memory_order_relaxed);
  };
}

int64_t busyMeter::count() const {
  int64_t n = n_.load(std::memory_order_relaxed);
  return n < 0 ? 0 : n;
}

// A sum of separate moments, each count under its own table's lock; no two locks at once. The
// unfinished script runs, queued or running agent runs and queued backlog items add their counts
// here as their features make those tables.
int64_t Server::busyCount() const {
  int64_t n = jobs_.count();
  if (terms_) n += static_cast<int64_t>(terms_->LiveCount());
  return n;
}

}  // namespace runner::workspace
