#pragma once

// What every bridge command shares: the managed `BridgeState` with its stream and socket
// registries, the id counter, and the debug switch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/task_set.h"
#include "desktop/src/shell/json.h"

namespace desktop::runner_bridge {

// Where a stream or socket sends its events: the page's channel in the program.
using EventSink = std::function<void(const shell::Json& event)>;

// A registry of running streams or open sockets by bridge id, behind its own lock.
template <typename Entry>
struct BridgeRegistry {
  std::mutex mu;
  // Set when an operation failed part-way while holding `mu`; the registry is then left alone.
  bool broken = false;
  std::map<uint32_t, Entry> entries;

  // Runs `fn` on the entries under the lock; false (and nothing run) while broken. A throw
  // inside marks the registry broken.
  template <typename Fn>
  bool with(Fn&& fn) {
    std::lock_guard lock(mu);
    if (broken) return false;
    try {
      fn(entries);
    } catch (...) {
      broken = true;
      throw;
    }
    return true;
  }
};

// A stream's stop flag. Only runner_stream_close sets it; `cancel` then ends a transfer that
// waits on a silent runner.
struct StreamStop {
  StreamStop() { std::tie(ended, cancel) = base::withCancel(base::Context()); }

  std::atomic<bool> stop{false};
  base::Context ended;  // ends once `stop` is set
  base::CancelFunc cancel;

  void request() {
    stop = true;
    cancel();
  }
};

struct SocketCommand {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Close;
  std::string data;
};

// The most page messages a socket holds for the runner; past it the page sends faster than the
// runner takes them, and the socket is closed.
inline constexpr size_t kSocketQueueLimit = 4096;

// A socket's command queue, bounded, with one receiver. It reports closed once its sending end is
// gone, and overflowed once a push found it full.
class SocketQueue {
 public:
  // `on_full` runs once, outside the lock, when a push first finds the queue full.
  explicit SocketQueue(size_t limit = kSocketQueueLimit, std::function<void()> on_full = {})
      : limit_(limit), on_full_(std::move(on_full)) {}
  enum class Pushed { kQueued, kGone, kFull };
  Pushed push(SocketCommand c);
  struct Polled {
    std::optional<SocketCommand> command;
    bool closed = false;  // nothing left and the sending end is gone
    bool overflowed = false;
  };
  Polled poll();
  // A context that ends at the next push or when the sender goes; already ended when there is
  // something to poll. The receiver waits on it together with its socket.
  base::Context waiter();
  void drop_sender();
  void drop_receiver();

 private:
  void wakeLocked(std::vector<base::CancelFunc>& out);

  const size_t limit_;
  std::function<void()> on_full_;
  std::mutex mu_;
  std::deque<SocketCommand> items_;
  base::CancelFunc wake_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  bool overflowed_ = false;
};

// The sending end of a socket's queue; the queue learns when it goes.
class SocketSender {
 public:
  explicit SocketSender(std::shared_ptr<SocketQueue> q) : q_(std::move(q)) {}
  ~SocketSender() { q_->drop_sender(); }
  SocketSender(const SocketSender&) = delete;
  SocketSender& operator=(const SocketSender&) = delete;
  SocketQueue::Pushed push(SocketCommand c) { return q_->push(std::move(c)); }

 private:
  std::shared_ptr<SocketQueue> q_;
};

using StreamRegistry = BridgeRegistry<std::shared_ptr<StreamStop>>;
using SocketRegistry = BridgeRegistry<std::shared_ptr<SocketSender>>;

// Stream and socket threads: nobody waits for one while the program runs; the state joins
// them when it goes, after asking each to end.
class BridgeThreads {
 public:
  BridgeThreads();
  // Joined before the set closes, so that a thread may still start another one meanwhile.
  ~BridgeThreads() { join(); }
  BridgeThreads(const BridgeThreads&) = delete;
  BridgeThreads& operator=(const BridgeThreads&) = delete;

  // Throws std::runtime_error with the system's text when no thread can be made.
  void start(std::function<void()> fn);
  // Waits for every thread, also for those started meanwhile by the ones it waits for.
  void join() { tasks_.joinAll(); }

 private:
  base::TaskSet tasks_;
};

// The bridge's managed state, shared by the bridge commands and the stream and socket threads.
class BridgeState {
 public:
  BridgeState();
  // Stops every stream and socket and waits for their threads.
  ~BridgeState();
  BridgeState(const BridgeState&) = delete;
  BridgeState& operator=(const BridgeState&) = delete;

  const std::shared_ptr<StreamRegistry> streams;
  const std::shared_ptr<SocketRegistry> sockets;
  // Every stream or socket open takes the next value; ids start at 1 and wrap after 2^32-1.
  std::atomic<uint32_t> next_id{0};

  // Connect and handshake of a socket open, together.
  std::chrono::milliseconds socket_connect_limit{10000};
  size_t socket_queue_limit = kSocketQueueLimit;

  BridgeThreads threads;

  uint32_t take_id() { return next_id.fetch_add(1) + 1; }
};

// True whenever VEMORA_BRIDGE_DEBUG exists in the program's settings, whatever its value.
bool bridge_debug(const base::Environment& settings);
// "bridge: " and the text, as one line on standard error, when the switch is set.
void bridge_debug_line(const base::Environment& settings, std::string_view text);

}  // namespace desktop::runner_bridge
