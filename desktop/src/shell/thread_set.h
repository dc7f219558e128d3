#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace desktop::shell {

// Threads that end on their own: each start reaps the ones already done, and join waits for all
// of them, also for those started meanwhile by the ones it waits for. A thread that reaps or joins
// itself is detached instead, so a thread may start the next one of the set.
class ThreadSet {
 public:
  // `on_failure` gets the text of the exception that ended a thread ("" when it was not a
  // std::exception).
  explicit ThreadSet(std::function<void(std::string_view)> on_failure);
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { join(); }

  // Throws std::system_error when no thread can be made.
  void start(std::function<void()> fn);
  void join();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  static void finish(Entry& e);

  const std::function<void(std::string_view)> on_failure_;
  std::mutex mu_;
  std::vector<Entry> threads_;
};

}  // namespace desktop::shell
