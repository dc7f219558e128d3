#include "desktop/src/shell/runtime.h"

#include <cstdio>
#include <exception>

namespace desktop::shell {

namespace {

void runGuarded(const Runtime::Fn& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "runtime: task threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "runtime: task threw\n");
  }
}

}  // namespace

Runtime::Runtime(size_t workers, size_t maxBlocking) {
  tasks_.max = workers == 0 ? 1 : workers;
  blocking_.max = maxBlocking == 0 ? 1 : maxBlocking;
  {
    std::lock_guard lock(tasks_.mu);
    for (size_t i = 0; i < tasks_.max; ++i) tasks_.threads.emplace_back([this] { work(tasks_); });
  }
  timerThread_ = std::jthread([this] { timerLoop(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  {
    std::lock_guard lock(timerMu_);
    timerStop_ = true;
    timers_.clear();
  }
  timerCv_.notify_all();
  if (timerThread_.joinable()) timerThread_.join();
  for (Pool* p : {&tasks_, &blocking_}) {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(p->mu);
      p->stopping = true;
      threads.swap(p->threads);
    }
    p->cv.notify_all();
    threads.clear();  // joins
  }
}

void Runtime::work(Pool& p) {
  for (;;) {
    Fn fn;
    {
      std::unique_lock lock(p.mu);
      ++p.idle;
      p.cv.wait(lock, [&] { return !p.queue.empty() || p.stopping; });
      --p.idle;
      if (p.queue.empty()) return;  // stopping and drained
      fn = std::move(p.queue.front());
      p.queue.pop_front();
    }
    runGuarded(fn);
  }
}

void Runtime::push(Pool& p, Fn fn, bool grow) {
  // Notified under the lock: once shutdown has taken the lock after us, this caller no longer
  // touches the pool, which the runtime's destructor may then free.
  std::lock_guard lock(p.mu);
  if (p.stopping) return;
  p.queue.push_back(std::move(fn));
  // A new thread only when nobody is free to take the job at once.
  if (grow && p.idle < p.queue.size() && p.threads.size() < p.max) {
    p.threads.emplace_back([&p] { work(p); });
  }
  p.cv.notify_one();
}

void Runtime::spawn(Fn fn) { push(tasks_, std::move(fn), false); }

void Runtime::spawnBlocking(Fn fn) { push(blocking_, std::move(fn), true); }

Runtime::TimerId Runtime::after(std::chrono::milliseconds delay, Fn fn) {
  TimerId id;
  {
    std::lock_guard lock(timerMu_);
    if (timerStop_) return 0;
    id = nextTimer_++;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(fn)));
  }
  timerCv_.notify_all();
  return id;
}

bool Runtime::cancel(TimerId id) {
  std::lock_guard lock(timerMu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void Runtime::timerLoop() {
  std::unique_lock lock(timerMu_);
  while (!timerStop_) {
    if (timers_.empty()) {
      timerCv_.wait(lock);
      continue;
    }
    auto due = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      timerCv_.wait_until(lock, due);
      continue;
    }
    Fn fn = std::move(timers_.begin()->second.second);
    timers_.erase(timers_.begin());
    lock.unlock();
    spawn(std::move(fn));
    lock.lock();
  }
}

}  // namespace desktop::shell
