#include "base/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/lookpath.h"

extern char** environ;

namespace base::pty {
namespace {

// What the child reports through the error pipe before it dies.
struct ChildFailure {
  int stage;  // 1: chdir, 2: exec, 3: terminal set-up
  int err;
};

// Writes the failure and ends the child; only async-signal-safe calls from here.
[[noreturn]] void childFail(int pipeFd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t n;
  do {
    n = ::write(pipeFd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Closes [from, to]; async-signal-safe.
void closeRange(int from, unsigned to, int maxFd) {
  if (static_cast<unsigned>(from) > to) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), to, 0) == 0) return;
#endif
  for (int fd = from; fd <= maxFd && static_cast<unsigned>(fd) <= to; ++fd) ::close(fd);
}

}  // namespace

Result<std::string> lookPath(std::string_view program) {
  if (program.empty()) return fail(Error("exec: no command"));
  // A path is run as it is: the child's exec reports what is wrong with it.
  if (program.find('/') != std::string_view::npos) return std::string(program);
  return base::lookPath(program);
}

Result<std::unique_ptr<Pty>> Pty::start(const Command& cmd) {
  auto path = lookPath(cmd.program);
  if (!path) return fail(path.error());

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> argStore;
  argStore.reserve(cmd.args.size() + 1);
  argStore.push_back(cmd.program);
  for (const auto& a : cmd.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  if (cmd.env) {
    envStore = *cmd.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envStore.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec everywhere, so that a process started by another thread meanwhile never holds
  // a side of this terminal (a stray slave holder would keep the master from ever seeing EOF).
  // Owned by the parent only: the child leaves through exec or _exit, never through a destructor.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return fail(sysError("open pseudo terminal", errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return fail(sysError("unlock pseudo terminal", errno));
  }
  char name[PATH_MAX];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) {
    return fail(sysError("pseudo terminal name", errno));
  }
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fail(sysError("open pseudo terminal slave", errno));
  struct winsize ws {};
  ws.ws_row = cmd.size.rows;
  ws.ws_col = cmd.size.cols;
  ::ioctl(slave.get(), TIOCSWINSZ, &ws);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  UniqueFd errRead(pipeFds[0]), errWrite(pipeFds[1]);

  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  struct rlimit lim {};
  int maxFd = 65535;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < 65536) {
    maxFd = static_cast<int>(lim.rlim_cur) - 1;
  }
  const char* file = path->c_str();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t none;
  sigemptyset(&none);

  const int childSlave = slave.get();
  const int ep = errWrite.get();
  pid_t pid = ::fork();
  if (pid < 0) return fail(sysError("fork", errno));
  if (pid == 0) {
    // The child: a session of its own with the slave as its controlling terminal.
    if (::setsid() < 0) childFail(ep, 3);
    if (::ioctl(childSlave, TIOCSCTTY, 0) != 0) childFail(ep, 3);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(childSlave, fd) < 0) childFail(ep, 3);
    }
    // Descriptors this process inherited without close-on-exec stay out of the terminal too;
    // only the error pipe lives on until exec.
    if (ep < 3) {
      // Cannot happen while 0 to 2 are open, but keep the pipe clear of the range either way.
      closeRange(3, ~0u, maxFd);
    } else {
      closeRange(3, static_cast<unsigned>(ep - 1), maxFd);
      closeRange(ep + 1, ~0u, maxFd);
    }
    // The runner ignores or catches signals (SIGPIPE, SIGINT) that a terminal program expects
    // in their default state.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir != nullptr && ::chdir(dir) != 0) childFail(ep, 1);
    ::execve(file, argv.data(), envp.data());
    childFail(ep, 2);
  }

  slave.reset();
  errWrite.reset();
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(errRead.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  errRead.reset();
  if (got > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    master.reset();
    switch (failure.stage) {
      case 1:
        return fail(sysError(fmt::format("chdir {}", cmd.dir), failure.err));
      case 2:
        return fail(sysError(fmt::format("fork/exec {}", *path), failure.err));
      default:
        return fail(sysError("set up controlling terminal", failure.err));
    }
  }

  int flags = ::fcntl(master.get(), F_GETFL);
  ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
  auto p = std::unique_ptr<Pty>(new Pty(std::move(master), pid));
  if (!p->wake_) {
    int err = errno;
    (void)p->close();
    return fail(sysError("eventfd", err));
  }
  return p;
}

Pty::Pty(UniqueFd master, pid_t pid)
    : master_(std::move(master)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), pid_(pid) {}

Pty::~Pty() { (void)close(); }

bool Pty::waitReady(short events) {
  struct pollfd fds[2] = {{master_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (closing_.load(std::memory_order_acquire)) return false;
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read or write report the failure
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

Result<size_t> Pty::read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  std::shared_lock lk(fdMu_);
  for (;;) {
    auto n = readLocked(buf);
    if (!n || *n > 0) return n;
    if (!waitReady(POLLIN)) return fail(Error(kEOF));
  }
}

Result<size_t> Pty::readNow(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  std::shared_lock lk(fdMu_);
  return readLocked(buf);
}

Result<size_t> Pty::readLocked(std::span<char> buf) {
  for (;;) {
    if (!master_ || closing_.load(std::memory_order_acquire)) return fail(Error(kEOF));
    ssize_t n = ::read(master_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    // EIO: the last holder of the slave side has closed it.
    if (n == 0 || (n < 0 && errno == EIO)) return fail(Error(kEOF));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return fail(sysError("read pseudo terminal", errno));
  }
}

Result<size_t> Pty::writeNow(std::string_view data) {
  std::shared_lock lk(fdMu_);
  for (;;) {
    if (!master_ || closing_.load(std::memory_order_acquire)) return fail(Error(kClosed));
    if (data.empty()) return size_t{0};
    ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return fail(sysError("write pseudo terminal", errno));
  }
}

Result<std::vector<UniqueFd>> Pty::watchFds() const {
  std::shared_lock lk(fdMu_);
  if (!master_ || !wake_) return fail(Error(kClosed));
  std::vector<UniqueFd> fds;
  for (const UniqueFd* fd : {&master_, &wake_}) {
    UniqueFd copy(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return fail(sysError("copy pseudo terminal descriptor", errno));
    fds.push_back(std::move(copy));
  }
  return fds;
}

Result<size_t> Pty::write(std::string_view data) {
  std::shared_lock lk(fdMu_);
  size_t done = 0;
  while (done < data.size()) {
    if (!master_ || closing_.load(std::memory_order_acquire)) return fail(Error(kClosed));
    ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(sysError("write pseudo terminal", errno));
    if (!waitReady(POLLOUT)) return fail(Error(kClosed));
  }
  return done;
}

Status Pty::resize(uint16_t rows, uint16_t cols) {
  std::shared_lock lk(fdMu_);
  if (!master_) return fail(Error(kClosed));
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0)
    return fail(sysError("resize pseudo terminal", errno));
  return {};
}

Result<Size> Pty::size() const {
  std::shared_lock lk(fdMu_);
  if (!master_) return fail(Error(kClosed));
  struct winsize ws {};
  if (::ioctl(master_.get(), TIOCGWINSZ, &ws) != 0)
    return fail(sysError("pseudo terminal size", errno));
  return Size{ws.ws_row, ws.ws_col};
}

Status Pty::reap(bool block) {
  if (block) {
    // Waits without reaping and without the lock, so that close() can still kill meanwhile.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }
  // Reaping happens only under waitMu_: while it is held and no status is kept, the pid is ours.
  std::lock_guard lk(waitMu_);
  if (status_) return {};
  if (waitErr_) return fail(*waitErr_);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return {};
  if (r < 0) {
    waitErr_ = sysError("wait", errno);
    return fail(*waitErr_);
  }
  ExitStatus es;
  if (WIFEXITED(st)) {
    es.exited = true;
    es.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    es.signal = WTERMSIG(st);
  }
  status_ = es;
  return {};
}

Result<ExitStatus> Pty::wait() {
  for (;;) {
    if (auto s = reap(true); !s) return fail(s.error());
    std::lock_guard lk(waitMu_);
    if (status_) return *status_;
  }
}

std::optional<ExitStatus> Pty::exitStatus() const {
  std::lock_guard lk(waitMu_);
  return status_;
}

Status Pty::close() {
  std::call_once(closeOnce_, [this] {
    closing_.store(true, std::memory_order_release);
    if (wake_) {
      uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
    {
      std::unique_lock lk(fdMu_);
      master_.reset();
      wake_.reset();
    }
    // The session leader cannot leave its group, so the group holds the program and whatever it
    // started without job control of its own.
    {
      std::lock_guard lk(waitMu_);
      if (!status_ && !waitErr_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
      }
    }
    closeResult_ = reap(true);
  });
  return closeResult_;
}

}  // namespace base::pty
