// The background reaper of processes that handles let go of.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/proc/internal.h"

namespace base::proc::detail {
namespace {

// Reaps the processes that handles let go of, once they end, so none stays a zombie for the rest
// of this program. One thread, started on first use, stopped and joined when the program ends;
// it only reaps, it never signals.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper r;
    return r;
  }

  void adopt(pid_t pid) {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    if (wake_.get() < 0) wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0) return;
    kids_.push_back(Kid{pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))});
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        kids_.pop_back();  // it stays a zombie; nothing else can be done here
        return;
      }
    }
    poke();
  }

  ~Reaper() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      poke();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Kid {
    pid_t pid;
    UniqueFd pidFd;  // -1 where the kernel has none: then it is looked at every second
  };

  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      bool blind = false;
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        std::erase_if(kids_, [](const Kid& k) {
          int status = 0;
          pid_t w = ::waitpid(k.pid, &status, WNOHANG);
          return w == k.pid || (w < 0 && errno == ECHILD);
        });
        fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        for (const Kid& k : kids_) {
          if (k.pidFd.get() >= 0) {
            fds.push_back(pollfd{k.pidFd.get(), POLLIN, 0});
          } else {
            blind = true;
          }
        }
      }
      // The descriptors stay open while polled: only this thread removes kids.
      ::poll(fds.data(), fds.size(), blind ? 1000 : -1);
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(fds[0].fd, &v, sizeof v);
    }
  }

  std::mutex mu_;
  std::vector<Kid> kids_;
  UniqueFd wake_;
  bool stopping_ = false;
  std::thread thread_;
};
}  // namespace

void reapInBackground(pid_t pid) { Reaper::get().adopt(pid); }

}  // namespace base::proc::detail
