#include "desktop/src/shell/thread_set.h"

#include <exception>
#include <utility>

namespace desktop::shell {

ThreadSet::ThreadSet(std::function<void(std::string_view)> on_failure)
    : on_failure_(std::move(on_failure)) {}

void ThreadSet::finish(Entry& e) {
  if (e.thread.get_id() == std::this_thread::get_id()) {
    e.thread.detach();
  } else if (e.thread.joinable()) {
    e.thread.join();
  }
}

void ThreadSet::start(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Entry> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back({done, std::thread([this, fn = std::move(fn), done] {
                          try {
                            fn();
                          } catch (const std::exception& e) {
                            on_failure_(e.what());
                          } catch (...) {
                            on_failure_("");
                          }
                          done->store(true);
                        })});
  }
  for (auto& e : finished) finish(e);  // they have returned already
}

void ThreadSet::join() {
  for (;;) {
    std::vector<Entry> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (auto& e : batch) finish(e);
  }
}

}  // namespace desktop::shell
