#include "runner/internal/wake/awake.h"

#include "base/proc/process.h"

namespace runner::wake {

namespace {

// The process that holds the machine awake while it lives; this build has none to start.
std::unique_ptr<base::proc::Process> startPlatformHold() { return nullptr; }

}  // namespace

Awake::Awake() = default;

Awake::~Awake() {
  if (cmd_) {
    (void)cmd_->kill();
    cmd_->wait();
  }
}

void Awake::Acquire() {
  std::lock_guard lock(mu_);
  ++count_;
  if (count_ == 1 && !cmd_) cmd_ = startPlatformHold();
}

void Awake::Release() {
  std::lock_guard lock(mu_);
  if (count_ > 0) --count_;
  if (count_ <= 0 && cmd_) {
    (void)cmd_->kill();
    cmd_->wait();
    cmd_.reset();
  }
}

int Awake::holders() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace runner::wake
