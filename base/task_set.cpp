#include "base/task_set.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace base {

struct TaskSet::Shared {
  FailureReport onFailure;

  void report(std::string_view what) {
    try {
      onFailure(what);
    } catch (...) {
      // A report that fails has nowhere left to go.
    }
  }
};

namespace {

void reportToStderr(std::string_view what) {
  if (what.empty()) {
    std::fprintf(stderr, "task failed: unknown exception\n");
  } else {
    std::fprintf(stderr, "task failed: %.*s\n", static_cast<int>(what.size()), what.data());
  }
}

std::jthread makeJthread(std::function<void(std::stop_token)> body) {
  return std::jthread(std::move(body));
}

}  // namespace

TaskSet::TaskSet(FailureReport onFailure, ThreadMaker makeThread)
    : shared_(std::make_shared<Shared>()),
      makeThread_(makeThread ? std::move(makeThread) : ThreadMaker(makeJthread)) {
  shared_->onFailure = onFailure ? std::move(onFailure) : FailureReport(reportToStderr);
}

void TaskSet::finish(Entry& e) {
  if (e.thread.get_id() == std::this_thread::get_id()) {
    e.thread.detach();
  } else if (e.thread.joinable()) {
    e.thread.join();
  }
}

Status TaskSet::start(Task task) {
  std::vector<Entry> ended;
  Status out;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error(kClosed));
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    // Room first: once the thread runs, nothing may fail before it is kept for joining.
    tasks_.reserve(tasks_.size() + 1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto body = [shared = shared_, done, task = std::move(task)](std::stop_token stop) mutable {
      try {
        task(std::move(stop));
      } catch (const std::exception& e) {
        shared->report(e.what());
      } catch (...) {
        shared->report("");
      }
      // What the task holds goes before it counts as ended.
      task = nullptr;
      done->store(true);
    };
    try {
      tasks_.push_back(Entry{makeThread_(std::move(body)), std::move(done)});
    } catch (const std::system_error& e) {
      out = fail(Error(kNoThread, e.what()));
    }
  }
  for (auto& e : ended) finish(e);  // they have returned already
  return out;
}

void TaskSet::joinAll() {
  for (;;) {
    std::vector<Entry> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& e : batch) e.thread.request_stop();
    for (auto& e : batch) finish(e);
  }
}

void TaskSet::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  joinAll();
}

bool TaskSet::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t TaskSet::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace base
