#include "runner/internal/httpapi/flow_frames.h"

#include <utility>

namespace runner::httpapi {

std::shared_ptr<FlowFrames> FlowFrames::make(size_t budget) {
  return std::shared_ptr<FlowFrames>(new FlowFrames(budget));
}

void FlowFrames::join(const void* run) {
  std::lock_guard lock(mu_);
  ++slots_[run].followers;
}

void FlowFrames::leave(const void* run) {
  std::optional<Frame> drop;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(run);
    if (it == slots_.end() || --it->second.followers > 0) return;
    // A follower making the run's frame finds the slot gone and keeps nothing.
    drop = std::move(it->second.kept);
    slots_.erase(it);
  }
  // Let go outside the lock: the last reference gives the bytes back, which takes it.
}

std::optional<FlowFrames::Frame> FlowFrames::take(
    const void* run, int64_t upTo, bool gone, const Make& make,
    const std::shared_ptr<base::http::Stream>& waiter) {
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(run);
    if (it == slots_.end()) return std::nullopt;
    Slot& slot = it->second;
    if (slot.kept && slot.kept->upTo >= upTo && slot.kept->gone == gone) return slot.kept;
    // The run's kept frame makes way for the new one.
    const size_t others = held_ - (slot.kept ? slot.kept->bytes->size() : 0);
    if (slot.making || (others > 0 && others + slot.lastSize > budget_)) {
      waiters_.push_back(waiter);
      return std::nullopt;
    }
    slot.making = true;
  }
  auto [text, last] = make();
  const size_t size = text.size();
  std::shared_ptr<const std::string> bytes(new std::string(std::move(text)),
                                           [self = shared_from_this()](const std::string* s) {
                                             self->released(s->size());
                                             delete s;
                                           });
  Frame frame{std::move(bytes), upTo, gone, last};
  std::optional<Frame> old;
  std::vector<std::weak_ptr<base::http::Stream>> waiting;
  {
    std::lock_guard lock(mu_);
    held_ += size;
    auto it = slots_.find(run);
    if (it != slots_.end()) {
      it->second.making = false;
      it->second.lastSize = size;
      old = std::exchange(it->second.kept, frame);
    }
    waiting.swap(waiters_);
  }
  wake(std::move(waiting));
  return frame;
}

void FlowFrames::released(size_t bytes) {
  std::vector<std::weak_ptr<base::http::Stream>> waiting;
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    waiting.swap(waiters_);
  }
  wake(std::move(waiting));
}

void FlowFrames::wake(std::vector<std::weak_ptr<base::http::Stream>> waiters) {
  for (const auto& w : waiters) {
    if (auto s = w.lock()) s->wake();
  }
}

size_t FlowFrames::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace runner::httpapi
