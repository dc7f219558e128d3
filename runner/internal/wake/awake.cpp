#include "runner/internal/wake/awake.h"

#include <utility>

namespace runner::wake {

Awake::Awake(HoldFn take) : take_(std::move(take)) {}

Awake::~Awake() = default;

void Awake::Acquire() {
  std::lock_guard lock(mu_);
  ++count_;
  // A hold that could not be taken leaves the count alone: the machine may then sleep.
  if (count_ == 1 && !hold_ && take_) {
    if (auto held = take_()) hold_ = std::move(*held);
  }
}

void Awake::Release() {
  std::lock_guard lock(mu_);
  if (count_ > 0) --count_;
  if (count_ <= 0) hold_.reset();
}

int Awake::holders() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool Awake::platformHeld() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(hold_);
}

}  // namespace runner::wake
