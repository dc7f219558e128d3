// The server's handler threads: a pool sized to the machine, from which a handler that holds its
// request long (a stream, an upgrade, a slow call) leaves for a thread of its own, so that short
// requests never queue behind it.

#include <cstdio>
#include <exception>
#include <system_error>

#include "base/host.h"
#include "base/http/server_internal.h"

namespace base::http::detail {

thread_local HandlerPool::Worker* HandlerPool::current_ = nullptr;

size_t machineThreads() { return std::max<size_t>(base::usableCores(), 2); }

HandlerPool::~HandlerPool() {
  std::vector<std::thread> all;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    monitorCv_.notify_all();
    idleCv_.wait(lk, [&] { return running_ == 0; });
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    for (auto& t : ended_) all.push_back(std::move(t));
    ended_.clear();
    if (monitor_.joinable()) all.push_back(std::move(monitor_));
  }
  for (auto& t : all) t.join();
}

bool HandlerPool::post(Task task) {
  std::lock_guard lk(mu_);
  reapEnded();
  queue_.push_back(std::move(task));
  if (idle_ > 0) {
    cv_.notify_one();
    return true;
  }
  if (members_ < size_) {
    if (spawn()) return true;
    if (members_ > 0) return true;  // one of them gets to it
    queue_.pop_back();
    return false;
  }
  startMonitor();
  monitorCv_.notify_one();
  return true;
}

void HandlerPool::leave() {
  if (current_ != nullptr) current_->pool->release(*current_);
}

// Threads that left the pool and finished: joined at the next post, so a burst of long requests
// leaves none behind under steady load.
void HandlerPool::reapEnded() {
  for (auto& t : ended_) t.join();
  ended_.clear();
}

bool HandlerPool::spawn() {
  reapEnded();
  auto w = std::make_shared<Worker>();
  w->pool = this;
  w->id = nextId_++;
  try {
    threads_.emplace(w->id, std::thread([this, w] { run(w); }));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "http: handler pool: start thread: %s\n", e.what());
    return false;
  }
  ++members_;
  ++running_;
  return true;
}

void HandlerPool::startMonitor() {
  if (monitor_.joinable()) return;
  try {
    monitor_ = std::thread([this] { watchLong(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "http: handler pool: start monitor: %s\n", e.what());
  }
}

void HandlerPool::release(Worker& w) {
  std::lock_guard lk(mu_);
  releaseLocked(w);
}

void HandlerPool::releaseLocked(Worker& w) {
  if (!w.member) return;
  w.member = false;
  --members_;
  busy_.erase(w.id);
  if (!queue_.empty() && idle_ == 0) spawn();
}

void HandlerPool::run(const std::shared_ptr<Worker>& w) {
  current_ = w.get();
  std::unique_lock lk(mu_);
  for (;;) {
    if (!w->member) {
      if (members_ >= size_ || stopping_) break;
      w->member = true;
      ++members_;
    }
    ++idle_;
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) break;  // stopping
    Task task = std::move(queue_.front());
    queue_.pop_front();
    w->busySince = Clock::now();
    busy_[w->id] = w.get();
    lk.unlock();
    // The thread's boundary: a task's failure ends that task only.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: handler thread: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: handler thread: unknown exception\n");
    }
    task = nullptr;
    lk.lock();
    busy_.erase(w->id);
    w->busySince.reset();
  }
  if (w->member) --members_;
  auto it = threads_.find(w->id);
  if (it != threads_.end()) {
    ended_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  --running_;
  idleCv_.notify_all();
  current_ = nullptr;
}

// While work waits with every member busy, members busy for long are let go.
void HandlerPool::watchLong() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (queue_.empty() || idle_ > 0) {
      monitorCv_.wait(lk);
      continue;
    }
    auto now = Clock::now();
    std::vector<Worker*> slow;
    for (auto& [id, w] : busy_) {
      if (w->busySince && now - *w->busySince >= kLongTask) slow.push_back(w);
    }
    for (auto* w : slow) releaseLocked(*w);
    monitorCv_.wait_for(lk, kLongTask / 5);
  }
}

}  // namespace base::http::detail
