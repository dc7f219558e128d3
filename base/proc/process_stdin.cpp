// The child's standard input pipe: writes that wait at most their time limit, and a close that
// never waits for them.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "base/duration.h"
#include "base/proc/process.h"

namespace base::proc {
namespace {

// Blocks SIGPIPE on this thread for its lifetime, so a write to a pipe whose reader has gone
// fails with EPIPE instead of ending the program; a SIGPIPE raised meanwhile is taken back.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~NoSigpipe() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool wasPending_ = false;
};

Error closedError() { return errorf(kClosed, "write stdin: closed"); }

}  // namespace

Status Process::writeStdin(std::string_view data) {
  const Duration limit = cmd_.stdinTimeout > Duration::zero() ? cmd_.stdinTimeout : kStdinTimeout;
  const Clock::time_point deadline = Clock::now() + limit;
  auto timedOut = [&] {
    return fail(
        errorf(kTimeout, "write stdin: the child took no input for {}", formatDuration(limit)));
  };
  // One write at a time, so that the pieces of two writes never interleave.
  {
    std::unique_lock lk(stdinTurnMu_);
    if (!stdinTurnCv_.wait_until(lk, deadline, [&] { return !stdinWriting_; })) return timedOut();
    stdinWriting_ = true;
  }
  struct Turn {
    Process* p;
    ~Turn() {
      std::lock_guard lk(p->stdinTurnMu_);
      p->stdinWriting_ = false;
      p->stdinTurnCv_.notify_one();
    }
  } turn{this};
  int fd = -1;
  {
    std::lock_guard lk(stdinMu_);
    if (stdinClosed_ || !stdinFd_.valid()) return fail(closedError());
    fd = stdinFd_.get();
    ++stdinUsers_;
  }
  Status st;
  bool expired = false;
  {
    NoSigpipe guard;
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        st = fail(sysError("write stdin", errno));
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        expired = true;
        st = timedOut();
        break;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stdinWakeFd_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (r < 0 && errno != EINTR) {
        st = fail(sysError("poll stdin", errno));
        break;
      }
      if (r > 0 && fds[1].revents != 0) {
        st = fail(closedError());
        break;
      }
    }
  }
  std::lock_guard lk(stdinMu_);
  --stdinUsers_;
  // Part of the data may have gone: what followed could not be read as whole messages.
  if (expired) stdinClosed_ = true;
  if (stdinClosed_ && stdinUsers_ == 0) stdinFd_.reset();
  return st;
}

void Process::closeStdin() {
  std::lock_guard lk(stdinMu_);
  stdinClosed_ = true;
  if (stdinUsers_ == 0) {
    stdinFd_.reset();
    return;
  }
  // The write in progress owns the descriptor until it returns; it closes it then, so its
  // number cannot be given to another file while it is still being polled.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stdinWakeFd_.get(), &one, sizeof one);
}

}  // namespace base::proc
