#pragma once

// The frames the followers of flow runs are sent, shared: a run's state is encoded once for all
// its followers, each stream sends that one copy, and the bytes of every frame alive, over all
// runs, stay within a budget whatever the number of followers. A run's last frame is kept while it
// has followers and given back when the last one leaves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/stream.h"

namespace runner::httpapi {

// The most the frames of all flow-run followers may hold at once: a run's new frame is made only
// while the frames alive besides the run's kept one, and the size of that one, fit; or when no
// other is alive, so that one larger than this still goes out, alone.
inline constexpr size_t kFlowFollowBudget = 64u << 20;

class FlowFrames : public std::enable_shared_from_this<FlowFrames> {
 public:
  struct Frame {
    std::shared_ptr<const std::string> bytes;
    int64_t upTo = 0;  // the run's events it accounts for
    bool gone = false;
    bool last = false;  // it ends the stream
  };
  // What a new frame holds: its bytes and whether it ends the stream.
  using Make = std::function<std::pair<std::string, bool>()>;

  static std::shared_ptr<FlowFrames> make(size_t budget = kFlowFollowBudget);

  // A follower of the run keyed `run` comes and goes.
  void join(const void* run);
  void leave(const void* run);

  // A frame of the run that accounts for at least `upTo` of its events (and is made after it was
  // stopped when `gone`): the kept one when it does, else one made now. None while another
  // follower makes the run's frame, or while the budget is spent: `waiter` is woken then once
  // there is news.
  std::optional<Frame> take(const void* run, int64_t upTo, bool gone, const Make& make,
                            const std::shared_ptr<base::http::Stream>& waiter);

  // Bytes of the frames alive now.
  size_t held() const;

 private:
  explicit FlowFrames(size_t budget) : budget_(budget) {}
  struct Slot {
    int followers = 0;
    bool making = false;
    size_t lastSize = 0;
    std::optional<Frame> kept;
  };
  void released(size_t bytes);
  // Wakes and forgets every waiter; the caller holds no lock.
  static void wake(std::vector<std::weak_ptr<base::http::Stream>> waiters);

  const size_t budget_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  std::map<const void*, Slot> slots_;
  std::vector<std::weak_ptr<base::http::Stream>> waiters_;
};

}  // namespace runner::httpapi
