#include "desktop/src/runner_bridge/bridge_state.h"

#include <cstdio>
#include <cstdlib>

namespace desktop::runner_bridge {

bool SocketQueue::push(SocketCommand c) {
  std::lock_guard lock(mu_);
  if (receiver_gone_) return false;
  items_.push_back(std::move(c));
  return true;
}

SocketQueue::Polled SocketQueue::poll() {
  std::lock_guard lock(mu_);
  Polled p;
  if (!items_.empty()) {
    p.command = std::move(items_.front());
    items_.pop_front();
  } else {
    p.closed = sender_gone_;
  }
  return p;
}

void SocketQueue::drop_sender() {
  std::lock_guard lock(mu_);
  sender_gone_ = true;
}

void SocketQueue::drop_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  items_.clear();
}

void BridgeThreads::start(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back({done, std::thread([fn = std::move(fn), done] {
                          try {
                            fn();
                          } catch (const std::exception& e) {
                            std::fprintf(stderr, "bridge: thread ended: %s\n", e.what());
                          } catch (...) {
                            std::fprintf(stderr, "bridge: thread ended\n");
                          }
                          *done = true;
                        })});
  }
  for (auto& t : finished) t.join();
}

void BridgeThreads::join() {
  for (;;) {
    std::vector<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    if (all.empty()) return;
    for (auto& e : all) e.thread.join();
  }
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

bool bridge_debug() { return std::getenv("VEMORA_BRIDGE_DEBUG") != nullptr; }

void bridge_debug_line(std::string_view text) {
  if (!bridge_debug()) return;
  std::string line = "bridge: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace desktop::runner_bridge
