#include "desktop/src/runner_bridge/bridge_state.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace desktop::runner_bridge {

void SocketQueue::wakeLocked(std::vector<base::CancelFunc>& out) {
  if (wake_) out.push_back(std::exchange(wake_, nullptr));
}

SocketQueue::Pushed SocketQueue::push(SocketCommand c) {
  std::vector<base::CancelFunc> wake;
  Pushed pushed = Pushed::kQueued;
  std::function<void()> full;
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return Pushed::kGone;
    if (items_.size() >= limit_) {
      if (!overflowed_) full = std::move(on_full_);
      overflowed_ = true;
      pushed = Pushed::kFull;
    } else {
      items_.push_back(std::move(c));
    }
    wakeLocked(wake);
  }
  for (auto& w : wake) w();
  if (full) full();
  return pushed;
}

SocketQueue::Polled SocketQueue::poll() {
  std::lock_guard lock(mu_);
  Polled p;
  p.overflowed = overflowed_;
  if (!items_.empty()) {
    p.command = std::move(items_.front());
    items_.pop_front();
  } else {
    p.closed = sender_gone_;
  }
  return p;
}

base::Context SocketQueue::waiter() {
  auto [ctx, cancel] = base::withCancel(base::Context());
  std::lock_guard lock(mu_);
  if (!items_.empty() || sender_gone_ || overflowed_) {
    cancel();
  } else {
    wake_ = std::move(cancel);
  }
  return ctx;
}

void SocketQueue::drop_sender() {
  std::vector<base::CancelFunc> wake;
  {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
    wakeLocked(wake);
  }
  for (auto& w : wake) w();
}

void SocketQueue::drop_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  items_.clear();
  wake_ = nullptr;
}

BridgeThreads::BridgeThreads()
    : tasks_([](std::string_view what) {
        if (what.empty()) {
          std::fprintf(stderr, "bridge: thread ended\n");
        } else {
          std::fprintf(stderr, "bridge: thread ended: %.*s\n", static_cast<int>(what.size()),
                       what.data());
        }
      }) {}

void BridgeThreads::start(std::function<void()> fn) {
  auto s = tasks_.start([fn = std::move(fn)](std::stop_token) { fn(); });
  if (!s) throw std::runtime_error(s.error().message());
}

BridgeState::BridgeState()
    : streams(std::make_shared<StreamRegistry>()), sockets(std::make_shared<SocketRegistry>()) {}

BridgeState::~BridgeState() {
  {
    std::lock_guard lock(streams->mu);
    for (auto& [id, stop] : streams->entries) stop->request();
  }
  {
    std::lock_guard lock(sockets->mu);
    for (auto& [id, sender] : sockets->entries) sender->push({SocketCommand::Kind::Close, {}});
  }
  threads.join();
}

bool bridge_debug(const base::Environment& settings) { return settings.has("VEMORA_BRIDGE_DEBUG"); }

void bridge_debug_line(const base::Environment& settings, std::string_view text) {
  if (!bridge_debug(settings)) return;
  std::string line = "bridge: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace desktop::runner_bridge
