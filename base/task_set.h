#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace base {

// No thread could be made for a task; the message is the system's.
inline const ErrorKind kNoThread{"no thread"};

// Background threads owned by the object that started them. Each start first joins the tasks that
// have ended, so the set holds only what still runs; closing asks every task to stop and waits
// for it. Whatever a task throws is caught at the thread's edge and reported, never let out.
// A task that joins or closes its own set is left out of the wait (its thread is detached), so a
// task may start the next one or end the set it runs in.
class TaskSet {
 public:
  using Task = std::function<void(std::stop_token)>;
  // Gets the what() of the std::exception a task threw, "" when it threw anything else.
  using FailureReport = std::function<void(std::string_view what)>;
  // Makes the thread that runs `body`, throwing std::system_error when it cannot. By default
  // std::jthread's constructor; tests give one that fails.
  using ThreadMaker = std::function<std::jthread(std::function<void(std::stop_token)> body)>;

  // Without `onFailure` a failure is one line on standard error.
  explicit TaskSet(FailureReport onFailure = nullptr, ThreadMaker makeThread = nullptr);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { close(); }

  // Runs `task` on a thread of its own. Fails with kClosed after close, and with kNoThread when
  // no thread could be made: the task then never runs and nothing of it is kept.
  Status start(Task task);

  // Asks every task to stop and waits for them, also for those they start meanwhile. The set
  // stays open.
  void joinAll();

  // Refuses later starts, asks every task to stop and waits for them.
  void close();

  // True from the start of close on: a later start is refused.
  bool closed() const;
  // Tasks started and not joined yet; one that has ended counts until the next start.
  size_t size() const;

 private:
  struct Shared;
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  static void finish(Entry& e);

  // Outlives the set while a detached task still runs.
  std::shared_ptr<Shared> shared_;
  ThreadMaker makeThread_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<Entry> tasks_;
};

}  // namespace base
