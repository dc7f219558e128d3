#include "base/context.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context_timers.h"

namespace base {
namespace detail {

// A deadline's place among the waiting ones.
using TimerKey = std::pair<Clock::time_point, uint64_t>;
void dropTimer(const TimerKey& key);

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelable = false;
  bool done = false;
  const ErrorKind* reason = nullptr;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t runningId = 0;
  std::thread::id runningThread;
  CancelRegistration parentLink;
  std::optional<TimerKey> timer;

  // Callbacks are taken one at a time under the lock, so a registration released while an
  // earlier one runs is simply gone and never runs afterwards.
  void cancel(const ErrorKind& why) {
    std::optional<TimerKey> waiting;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      reason = &why;
      waiting = std::exchange(timer, std::nullopt);
    }
    cv.notify_all();
    // A context cancelled long before its deadline leaves nothing waiting for it.
    if (waiting) dropTimer(*waiting);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) break;
        auto node = callbacks.extract(callbacks.begin());
        runningId = node.key();
        runningThread = std::this_thread::get_id();
        fn = std::move(node.mapped());
      }
      fn();
      // Its captures go before release() may return.
      fn = nullptr;
      {
        std::lock_guard lk(mu);
        runningId = 0;
      }
      cv.notify_all();
    }
    // Drop the parent's callback; it is a no-op now but holds a reference to us.
    CancelRegistration link;
    {
      std::lock_guard lk(mu);
      link = std::move(parentLink);
    }
  }

  // Drops a pending callback; waits for a running one unless it is this thread's own (a callback
  // that releases its registration).
  void remove(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id) != 0) return;
    cv.wait(lk, [&] { return runningId != id || runningThread == std::this_thread::get_id(); });
  }
};

}  // namespace detail

using detail::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::release() {
  if (s_ && id_ != 0) s_->remove(id_);
  s_.reset();
  id_ = 0;
}

Context::Context() : s_(std::make_shared<ContextState>()) {}

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  if (!s_->done) return Error();
  return Error(*s_->reason);
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

bool Context::waitFor(Duration d) const { return waitUntil(Clock::now() + d); }

bool Context::waitUntil(Clock::time_point t) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return s_->done; });
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(s_, id);
    }
  }
  fn();
  return CancelRegistration();
}

struct ContextAccess {
  static std::shared_ptr<ContextState> state(const Context& c) { return c.s_; }
  static const std::shared_ptr<ContextState>& ref(const Context& c) { return c.s_; }
  static Context make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

namespace {

// One thread serves every deadline of the process.
class Timers {
 public:
  static Timers& get() {
    static Timers* t = new Timers();  // lives for the process; its thread never joins
    return *t;
  }
  detail::TimerKey add(Clock::time_point at, std::weak_ptr<ContextState> s) {
    detail::TimerKey key;
    {
      std::lock_guard lk(mu_);
      key = {at, ++seq_};
      queue_.emplace(key, std::move(s));
    }
    cv_.notify_one();
    return key;
  }
  void drop(const detail::TimerKey& key) {
    std::lock_guard lk(mu_);
    queue_.erase(key);
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  Timers() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be dropped while this waits.
      const Clock::time_point at = it->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->cancel(kDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<detail::TimerKey, std::weak_ptr<ContextState>> queue_;
  uint64_t seq_ = 0;
};

std::pair<Context, CancelFunc> child(const Context& parent,
                                     std::optional<Clock::time_point> deadline) {
  const auto& ps = ContextAccess::ref(parent);
  auto s = std::make_shared<ContextState>();
  s->cancelable = true;
  std::weak_ptr<ContextState> weak = s;
  // A root never ends and has no deadline (nothing holds a cancel for it): there is nothing to
  // take from it or hear from it, and many threads making children of one root do not meet.
  CancelRegistration link;
  if (ps->cancelable) {
    {
      std::lock_guard lk(ps->mu);
      s->deadline = ps->deadline;
    }
    std::weak_ptr<ContextState> pw = ps;
    link = parent.onCancel([weak, pw] {
      auto c = weak.lock();
      if (!c) return;
      const ErrorKind* why = &kCanceled;
      if (auto p = pw.lock()) {
        std::lock_guard lk(p->mu);
        if (p->reason) why = p->reason;
      }
      c->cancel(*why);
    });
  }
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  {
    std::lock_guard lk(s->mu);
    if (!s->done) s->parentLink = std::move(link);
  }
  if (s->deadline) {
    if (*s->deadline <= Clock::now()) {
      s->cancel(kDeadlineExceeded);
    } else {
      auto key = Timers::get().add(*s->deadline, weak);
      std::unique_lock lk(s->mu);
      if (s->done) {
        lk.unlock();
        Timers::get().drop(key);
      } else {
        s->timer = key;
      }
    }
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(kCanceled);
  };
  return {ContextAccess::make(s), std::move(cancel)};
}

}  // namespace

namespace detail {
void dropTimer(const TimerKey& key) { Timers::get().drop(key); }
size_t pendingDeadlines() { return Timers::get().size(); }
}  // namespace detail

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  return child(parent, std::nullopt);
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point t) {
  return child(parent, t);
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d) {
  return child(parent, Clock::now() + d);
}

Context withoutCancel(const Context&) { return Context(); }

namespace {

// Signals reach the process through a self-pipe; one thread turns them into cancellations.
class SignalHub {
 public:
  static SignalHub& get() {
    static SignalHub* h = new SignalHub();
    return *h;
  }

  uint64_t add(std::vector<int> sigs, std::weak_ptr<ContextState> s) {
    std::lock_guard lk(mu_);
    uint64_t id = nextId_++;
    for (int sig : sigs) {
      if (users_[sig]++ == 0) {
        struct sigaction sa {};
        sa.sa_handler = &SignalHub::onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        struct sigaction old {};
        sigaction(sig, &sa, &old);
        previous_[sig] = old;
      }
    }
    watches_[id] = Watch{std::move(sigs), std::move(s)};
    return id;
  }

  void remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    for (int sig : it->second.sigs) {
      if (--users_[sig] == 0) sigaction(sig, &previous_[sig], nullptr);
    }
    watches_.erase(it);
  }

 private:
  struct Watch {
    std::vector<int> sigs;
    std::weak_ptr<ContextState> state;
  };

  SignalHub() {
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    writeFd_ = fds_[1];
    std::thread([this] { loop(); }).detach();
  }

  static void onSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (writeFd_ >= 0) [[maybe_unused]]
      ssize_t n = ::write(writeFd_, &b, 1);
    errno = saved;
  }

  void loop() {
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(fds_[0], &b, 1);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      std::vector<std::shared_ptr<ContextState>> hit;
      {
        std::lock_guard lk(mu_);
        for (auto& [id, w] : watches_) {
          for (int sig : w.sigs) {
            if (sig == b) {
              if (auto s = w.state.lock()) hit.push_back(std::move(s));
              break;
            }
          }
        }
      }
      for (auto& s : hit) s->cancel(kCanceled);
    }
  }

  static inline int writeFd_ = -1;
  int fds_[2] = {-1, -1};
  std::mutex mu_;
  uint64_t nextId_ = 1;
  std::map<int, int> users_;
  std::map<int, struct sigaction> previous_;
  std::map<uint64_t, Watch> watches_;
};

}  // namespace

std::pair<Context, CancelFunc> notifySignals(const Context& parent,
                                             std::initializer_list<int> sigs) {
  auto [ctx, cancel] = withCancel(parent);
  uint64_t id = SignalHub::get().add(std::vector<int>(sigs), ContextAccess::state(ctx));
  auto released = std::make_shared<std::once_flag>();
  CancelFunc stop = [cancel, id, released] {
    std::call_once(*released, [&] { SignalHub::get().remove(id); });
    cancel();
  };
  return {ctx, std::move(stop)};
}

}  // namespace base
