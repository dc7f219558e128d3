#include "base/proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "base/fd.h"
#include "base/fs.h"
#include "base/proc/internal.h"

namespace base::proc {
namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxLine = kMaxLineBytes;

// The child's ends must not sit on 0, 1 or 2 (possible when our own standard streams are closed),
// or one dup2 onto a standard descriptor could overwrite another end before it is used.
Status moveAboveStdio(UniqueFd& fd) {
  if (fd.get() < 0 || fd.get() > 2) return {};
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return fail(sysError("dup", errno));
  fd = std::move(moved);
  return {};
}

Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return {};
}

Status openNull(UniqueFd& fd, int flags) {
  fd.reset(::open("/dev/null", flags | O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("open /dev/null", errno));
  return {};
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string absolute(const std::string& dir) {
  if (fs::isAbs(dir)) return fs::clean(dir);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fs::clean(dir);
  return fs::join(buf, dir);
}

}  // namespace

namespace detail {

void initChildAttributes(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
}

}  // namespace detail

struct Process::Stream {
  Output mode = Output::kDiscard;
  OutputCallback cb;
  size_t limit = 0;
  std::string captured;
  bool truncated = false;
  std::string pending;  // kLines: the unterminated tail
  bool failed = false;

  void call(std::string_view data, std::string& cbError) {
    if (failed) return;
    try {
      cb(data);
    } catch (const std::exception& e) {
      failed = true;
      cbError = e.what();
    } catch (...) {
      failed = true;
      cbError = "unknown exception";
    }
  }

  void deliver(std::string_view data, std::string& cbError) {
    switch (mode) {
      case Output::kDiscard:
        return;
      case Output::kCapture: {
        size_t room = limit - std::min(limit, captured.size());
        if (data.size() > room) truncated = true;
        captured.append(data.substr(0, room));
        return;
      }
      case Output::kChunks:
        call(data, cbError);
        return;
      case Output::kLines:
        for (;;) {
          if (failed) return;
          size_t nl = data.find('\n');
          if (nl == std::string_view::npos) {
            feed(data, cbError);
            return;
          }
          if (pending.empty() && nl <= kMaxLine) {
            call(data.substr(0, nl), cbError);
          } else {
            feed(data.substr(0, nl), cbError);
            if (!failed) call(pending, cbError);
            pending.clear();
          }
          data.remove_prefix(nl + 1);
        }
    }
  }

  // Holds part of a line, handing on 1 MiB pieces while more than that would be held.
  void feed(std::string_view seg, std::string& cbError) {
    while (!failed && pending.size() + seg.size() > kMaxLine) {
      size_t take = kMaxLine - pending.size();
      if (pending.empty()) {
        call(seg.substr(0, take), cbError);
      } else {
        pending.append(seg.substr(0, take));
        call(pending, cbError);
        pending.clear();
      }
      seg.remove_prefix(take);
    }
    if (!failed) pending.append(seg);
  }

  void flush(std::string& cbError) {
    if (mode == Output::kLines && !pending.empty()) call(pending, cbError);
    pending.clear();
  }
};

Result<std::unique_ptr<Process>> Process::start(const Context& ctx, Command cmd) {
  if (cmd.argv.empty()) return fail(Error("exec: no command"));
  for (const std::string& a : cmd.argv) {
    if (a.find('\0') != std::string::npos) {
      return fail(errorf("exec: {}: argument contains NUL", quote(cmd.argv[0])));
    }
  }
  if (cmd.dir.find('\0') != std::string::npos) {
    return fail(errorf("exec: {}: working folder contains NUL", quote(cmd.argv[0])));
  }
  std::vector<std::string> env;
  if (cmd.env) {
    env = *cmd.env;
  } else {
    env = currentEnv();
    // Shells trust PWD when it names their working folder; leave no stale one.
    if (!cmd.dir.empty()) env.push_back("PWD=" + absolute(cmd.dir));
  }
  for (const std::string& e : env) {
    if (e.find('\0') != std::string::npos) {
      return fail(Error("exec: environment variable contains NUL"));
    }
  }
  env = detail::dedupEnv(env);

  std::string program = cmd.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(program);
    if (!found) return fail(found.error());
    program = *found;
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return fail(sysError("chdir " + cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return fail(sysError("chdir " + cmd.dir, ENOTDIR));
  }
  if (ctx.done()) return fail(ctx.err());

  // A stream handed to nobody needs no pipe.
  auto normalize = [](Output& mode, const OutputCallback& cb) {
    if ((mode == Output::kLines || mode == Output::kChunks) && !cb) mode = Output::kDiscard;
  };
  normalize(cmd.stdoutMode, cmd.onStdout);
  normalize(cmd.stderrMode, cmd.onStderr);
  if (cmd.combineOutput) cmd.stderrMode = Output::kDiscard;

  UniqueFd childIn, childOut, childErr, parentIn, parentOut, parentErr;
  if (cmd.stdinMode == Stdin::kNone) {
    if (auto s = openNull(childIn, O_RDONLY); !s) return fail(s.error());
  } else if (auto s = makePipe(childIn, parentIn); !s) {
    return fail(s.error());
  }
  if (cmd.stdoutMode == Output::kDiscard) {
    if (auto s = openNull(childOut, O_WRONLY); !s) return fail(s.error());
  } else if (auto s = makePipe(parentOut, childOut); !s) {
    return fail(s.error());
  }
  if (!cmd.combineOutput) {
    if (cmd.stderrMode == Output::kDiscard) {
      if (auto s = openNull(childErr, O_WRONLY); !s) return fail(s.error());
    } else if (auto s = makePipe(parentErr, childErr); !s) {
      return fail(s.error());
    }
  }
  for (UniqueFd* fd : {&childIn, &childOut, &childErr}) {
    if (auto s = moveAboveStdio(*fd); !s) return fail(s.error());
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(sysError("eventfd", errno));
  UniqueFd stdinWake;
  if (cmd.stdinMode == Stdin::kPipe) {
    stdinWake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stdinWake.get() < 0) return fail(sysError("eventfd", errno));
    // Writes wait in poll with a deadline, never in write itself.
    setNonBlocking(parentIn.get());
  }

  std::vector<char*> argvp;
  for (std::string& a : cmd.argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, childIn.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, childOut.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, cmd.combineOutput ? childOut.get() : childErr.get(), 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  // Nothing of ours reaches the child, even descriptors someone opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  detail::initChildAttributes(attr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(sysError("fork/exec " + program, rc));
  // The zombie holds the id until wait() reaps it, so the guard learns of this very group.
  detail::guardGroup(pid);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->parent_ = ctx;
  p->wakeFd_ = std::move(wake);
  if (cmd.stdinMode == Stdin::kPipe) {
    p->stdinFd_ = std::move(parentIn);
    p->stdinWakeFd_ = std::move(stdinWake);
  } else if (cmd.stdinMode == Stdin::kText) {
    if (cmd.stdinText.empty()) {
      parentIn.reset(-1);
    } else {
      setNonBlocking(parentIn.get());
      p->textFd_ = std::move(parentIn);
    }
  }
  auto makeStream = [&](Output mode, OutputCallback cb) {
    auto s = std::make_unique<Stream>();
    s->mode = mode;
    s->cb = std::move(cb);
    s->limit = cmd.captureLimit;
    return s;
  };
  p->out_ = makeStream(cmd.stdoutMode, std::move(cmd.onStdout));
  p->err_ = makeStream(cmd.stderrMode, std::move(cmd.onStderr));
  if (parentOut.get() >= 0) {
    setNonBlocking(parentOut.get());
    p->outFd_ = std::move(parentOut);
  }
  if (parentErr.get() >= 0) {
    setNonBlocking(parentErr.get());
    p->errFd_ = std::move(parentErr);
  }
  p->cmd_ = std::move(cmd);
  // The child has its own copies now.
  childIn.reset(-1);
  childOut.reset(-1);
  childErr.reset(-1);

  if (p->outFd_.valid() || p->errFd_.valid() || p->textFd_.valid()) {
    p->readerDone_ = false;
    try {
      p->reader_ = std::jthread([raw = p.get()] { raw->readLoop(); });
    } catch (const std::system_error& e) {
      // No reader: the child could block on its output forever, so it must not run.
      p->readerDone_ = true;
      Error err = errorf("start output reader: {}", e.what());
      p.reset();
      return fail(std::move(err));
    }
  }

  Context effective = ctx;
  if (p->cmd_.timeout > Duration::zero()) {
    auto [tctx, cancel] = withTimeout(ctx, p->cmd_.timeout);
    p->timeoutCtx_ = tctx;
    p->stopTimeout_ = std::move(cancel);
    effective = tctx;
  }
  p->cancelReg_ = effective.onCancel([raw = p.get()] { raw->onContextEnd(); });
  return p;
}

void Process::onContextEnd() {
  {
    std::lock_guard lk(mu_);
    if (groupGone_) return;
    if (!killed_) {
      killed_ = true;
      killedAt_ = Clock::now();
      if (parent_.done()) {
        canceled_ = true;
      } else {
        timedOut_ = true;
      }
    }
    ::kill(-pid_, SIGKILL);
    if (!reaped_) groupKilled_ = true;
  }
  cv_.notify_all();
}

void Process::onCaptureLimit() {
  {
    std::lock_guard lk(mu_);
    if (capped_ || groupGone_ || reaped_) return;
    capped_ = true;
    if (!killed_) {
      killed_ = true;
      killedAt_ = Clock::now();
    }
    ::kill(-pid_, SIGKILL);
    groupKilled_ = true;
  }
  cv_.notify_all();
}

void Process::readLoop() {
  // A child that stops reading its input must not end us with SIGPIPE.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  try {
    std::string buf(kReadChunk, '\0');
    size_t textOff = 0;
    for (;;) {
      struct pollfd fds[4];
      nfds_t n = 0;
      auto add = [&](int fd, short events) -> int {
        if (fd < 0) return -1;
        fds[n] = {fd, events, 0};
        return static_cast<int>(n++);
      };
      const int iOut = add(outFd_.get(), POLLIN);
      const int iErr = add(errFd_.get(), POLLIN);
      const int iText = add(textFd_.get(), POLLOUT);
      if (n == 0) break;
      const int iWake = add(wakeFd_.get(), POLLIN);
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        callbackError_ = std::string("poll: ") + std::strerror(errno);
        break;
      }
      if (fds[iWake].revents != 0) break;

      auto readOne = [&](UniqueFd& fd, Stream& s) {
        ssize_t k = ::read(fd.get(), buf.data(), buf.size());
        if (k > 0) {
          s.deliver(std::string_view(buf.data(), static_cast<size_t>(k)), callbackError_);
          return;
        }
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) return;
        s.flush(callbackError_);
        fd.reset();
      };
      if (iOut >= 0 && fds[iOut].revents != 0) readOne(outFd_, *out_);
      if (iErr >= 0 && fds[iErr].revents != 0) readOne(errFd_, *err_);
      if (cmd_.endAtCaptureLimit && (out_->truncated || err_->truncated)) onCaptureLimit();
      if (iText >= 0 && fds[iText].revents != 0) {
        const std::string& text = cmd_.stdinText;
        ssize_t k = (fds[iText].revents & POLLERR)
                        ? -1
                        : ::write(textFd_.get(), text.data() + textOff, text.size() - textOff);
        if (k >= 0) {
          textOff += static_cast<size_t>(k);
          if (textOff >= text.size()) textFd_.reset();
        } else if (errno != EAGAIN && errno != EINTR) {
          // The child stopped reading; as with Go, that is not a failure of the run.
          textFd_.reset();
        }
      }
    }
  } catch (const std::exception& e) {
    callbackError_ = e.what();
  } catch (...) {
    callbackError_ = "unknown exception";
  }
  try {
    if (outFd_.valid()) out_->flush(callbackError_);
    if (errFd_.valid()) err_->flush(callbackError_);
  } catch (...) {
  }
  outFd_.reset();
  errFd_.reset();
  textFd_.reset();
  {
    std::lock_guard lk(mu_);
    readerDone_ = true;
  }
  cv_.notify_all();
}

const Outcome& Process::wait() {
  std::lock_guard wl(waitMu_);
  if (waited_) return outcome_;

  // Wait without reaping first: while the child is a zombie its pid, and so its group id, cannot
  // be taken by another process, so a kill from a context callback cannot reach a stranger.
  int waitErr = 0;
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    waitErr = errno;
    break;
  }
  int status = 0;
  Clock::time_point exitedAt;
  {
    std::lock_guard lk(mu_);
    if (waitErr == 0 && cmd_.endGroupAtExit) {
      // While the leader is a zombie its id names this group and no other.
      ::kill(-pid_, SIGKILL);
      groupKilled_ = true;
    }
    while (waitErr == 0 && ::waitpid(pid_, &status, 0) < 0) {
      if (errno == EINTR) continue;
      waitErr = errno;
    }
    reaped_ = true;
    exitedAt = Clock::now();
  }

  bool expired = false;
  {
    std::unique_lock lk(mu_);
    while (!readerDone_) {
      std::optional<Clock::time_point> until;
      if (cmd_.waitDelay > Duration::zero()) {
        until = exitedAt + cmd_.waitDelay;
      } else if (killed_) {
        until = killedAt_ + kKilledDrain;
      }
      if (!until) {
        cv_.wait(lk);
      } else if (cv_.wait_until(lk, *until) == std::cv_status::timeout && !readerDone_) {
        expired = true;
        break;
      }
    }
  }
  if (expired) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  bool ended;
  {
    std::lock_guard lk(mu_);
    groupGone_ = true;
    // What the group left running, if anything, stays with the guard until the program ends.
    ended = groupKilled_ || (::kill(-pid_, 0) != 0 && errno == ESRCH);
  }
  if (ended) detail::unguardGroup(pid_);
  // Outside mu_: releasing waits for a callback that may be running, and it takes mu_.
  cancelReg_.release();
  if (stopTimeout_) stopTimeout_();
  closeStdin();

  Outcome& o = outcome_;
  o.started = true;
  if (waitErr != 0) {
    o.status = fail(sysError("wait", waitErr));
  } else {
    if (WIFEXITED(status)) {
      o.state.exited = true;
      o.state.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      o.state.signal = WTERMSIG(status);
      o.state.coreDumped = WCOREDUMP(status);
    }
    if (!o.state.success()) {
      o.status = fail(Error(kExitError, o.state.text()));
    } else if (killed_ && !capped_) {
      // Exited cleanly although it was told to stop: what it did may be incomplete.
      o.status = fail(timeoutCtx_ ? timeoutCtx_->err() : parent_.err());
    } else if (expired) {
      o.status = fail(Error(kWaitDelay));
    } else if (!callbackError_.empty()) {
      o.status = fail(errorf("output: {}", callbackError_));
    }
  }
  o.stdoutText = std::move(out_->captured);
  o.stdoutTruncated = out_->truncated;
  o.stderrText = std::move(err_->captured);
  o.stderrTruncated = err_->truncated;
  o.timedOut = timedOut_;
  o.canceled = canceled_;
  o.capped = capped_;
  waited_ = true;
  return outcome_;
}

Process::~Process() {
  if (pid_ > 0) {
    bool waited;
    {
      std::lock_guard wl(waitMu_);
      waited = waited_;
    }
    if (!waited) {
      {
        std::lock_guard lk(mu_);
        if (!groupGone_) ::kill(-pid_, SIGKILL);
      }
      closeStdin();
      wait();
    }
  }
  closeStdin();
  outFd_.reset();
  errFd_.reset();
  textFd_.reset();
  wakeFd_.reset();
}

Status Process::signal(int sig) {
  std::lock_guard lk(mu_);
  if (groupGone_ || reaped_) return fail(Error("os: process already finished"));
  if (::kill(-pid_, sig) != 0) return fail(sysError(fmt::format("kill -{}", pid_), errno));
  return {};
}

void Process::release() {
  std::lock_guard wl(waitMu_);
  if (waited_) return;
  {
    std::lock_guard lk(mu_);
    groupGone_ = true;
  }
  cancelReg_.release();
  if (stopTimeout_) stopTimeout_();
  detail::unguardGroup(pid_);
  if (reader_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
    reader_.join();
  }
  closeStdin();
  outcome_.started = true;
  outcome_.status = fail(Error("process released"));
  waited_ = true;
  detail::reapInBackground(pid_);
}

Outcome run(const Context& ctx, Command cmd) {
  auto p = Process::start(ctx, std::move(cmd));
  if (!p) {
    Outcome o;
    o.status = fail(std::move(p.error()));
    return o;
  }
  (*p)->wait();
  return std::move((*p)->outcome_);
}

}  // namespace base::proc
