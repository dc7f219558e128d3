#include "desktop/src/shell/child.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/proc/process.h"

namespace desktop::shell {

namespace {

// Lines waiting for the handler; past this the child's reader waits, so a flood of output
// cannot pile up in memory behind a slow handler.
constexpr size_t kMaxQueued = 1024;
// Pipes kept open by descendants after the child ended do not hold its end back longer.
constexpr std::chrono::milliseconds kDrainAfterExit{500};

}  // namespace

// Every handler call happens on one thread, the deliverer, which the handle owns: the child's
// output is queued by base/proc's reader and handed on in order, then the end.
struct Child::State {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<ChildEvent> queue;
  Handler handler;
  bool stopping = false;  // the handle is gone: no more calls
  bool ending = false;    // the child ended: its reader must never wait for room
  bool exited = false;    // reaped, its output handed on
  base::UniqueFd wake;    // eventfd: something queued, or stopping
  base::UniqueFd pidFd;   // readable once the child ended; -1 where the kernel has none
  pid_t pid = -1;
  std::thread deliverer;
  std::thread::id delivererId;
  // Last, so it goes first: its reader thread uses the members above until it is joined.
  std::unique_ptr<base::proc::Process> proc;

  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  void push(ChildEvent::Kind kind, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return stopping || ending || queue.size() < kMaxQueued; });
    if (stopping) return;
    queue.push_back(ChildEvent{kind, std::string(line), {}, {}});
    lock.unlock();
    changed.notify_all();
    poke();
  }

  // Hands on what is queued; false once the handle is gone.
  bool drain() {
    for (;;) {
      ChildEvent e;
      Handler h;
      {
        std::lock_guard lock(mu);
        if (stopping) return false;
        if (queue.empty()) return true;
        e = std::move(queue.front());
        queue.pop_front();
        h = handler;
      }
      changed.notify_all();
      call(h, e);
    }
  }

  static void call(const Handler& h, const ChildEvent& e) {
    if (!h) return;
    try {
      h(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "child: event handler threw: %s\n", ex.what());
    }
  }

  bool childEnded() {
    if (pidFd.get() >= 0) {
      pollfd p{pidFd.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
    siginfo_t si{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           si.si_pid == pid;
  }

  void run() {
    for (;;) {
      if (!drain()) return;
      pollfd p[2] = {{wake.get(), POLLIN, 0}, {pidFd.get(), POLLIN, 0}};
      int n = ::poll(p, pidFd.get() >= 0 ? 2 : 1, pidFd.get() >= 0 ? -1 : 100);
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (p[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake.get(), &v, sizeof v);
      }
      if (childEnded()) break;
    }
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      ending = true;
    }
    changed.notify_all();
    // Reaps it and joins its reader, so every line is queued before the end is told.
    const base::proc::ExitState& st = proc->wait().state;
    if (!drain()) return;
    ChildEvent end;
    end.kind = ChildEvent::Kind::Terminated;
    if (st.exited) {
      end.code = st.code;
    } else if (st.signal != 0) {
      end.signal = st.signal;
    }
    Handler h;
    {
      std::lock_guard lock(mu);
      exited = true;
      h = stopping ? nullptr : handler;
    }
    changed.notify_all();
    call(h, end);
  }
};

Child::~Child() {
  {
    std::lock_guard lock(s_->mu);
    s_->handler = nullptr;
    s_->stopping = true;
  }
  s_->changed.notify_all();
  s_->poke();
  if (std::this_thread::get_id() == s_->delivererId) {
    // A handler dropped its own handle: the deliverer returns right after this call and keeps
    // its share of the state until then.
    s_->proc->release();
    s_->deliverer.detach();
    return;
  }
  if (s_->deliverer.joinable()) s_->deliverer.join();
  // The child outlives the handle (the runner stays up after this program): let it go.
  s_->proc->release();
}

pid_t Child::pid() const { return s_->pid; }

bool Child::exited() const {
  std::lock_guard lock(s_->mu);
  return s_->exited;
}

bool Child::waitExited(std::chrono::milliseconds limit) const {
  std::unique_lock lock(s_->mu);
  return s_->changed.wait_for(lock, limit, [&] { return s_->exited; });
}

base::Status Child::kill(int sig) const {
  if (auto st = s_->proc->signal(sig); !st) {
    return base::fail(base::Error("the process has already ended"));
  }
  return {};
}

base::Status Child::write(std::string_view data) const { return s_->proc->writeStdin(data); }

void Child::closeStdin() const { s_->proc->closeStdin(); }

base::Result<std::unique_ptr<Child>> spawnChild(const ChildSpec& spec, Child::Handler onEvent) {
  if (spec.program.empty()) return base::fail(base::Error("no program to start"));
  auto s = std::make_shared<Child::State>();
  s->handler = std::move(onEvent);
  s->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (s->wake.get() < 0) return base::fail(base::sysError("eventfd", errno));

  base::proc::Command cmd;
  cmd.argv.push_back(spec.program);
  cmd.argv.insert(cmd.argv.end(), spec.args.begin(), spec.args.end());
  cmd.env = spec.env;
  cmd.dir = spec.cwd;
  cmd.stdinMode = spec.pipeStdin ? base::proc::Stdin::kPipe : base::proc::Stdin::kNone;
  cmd.stdoutMode = base::proc::Output::kLines;
  cmd.stderrMode = base::proc::Output::kLines;
  cmd.waitDelay = kDrainAfterExit;
  Child::State* raw = s.get();
  cmd.onStdout = [raw](std::string_view l) { raw->push(ChildEvent::Kind::Stdout, l); };
  cmd.onStderr = [raw](std::string_view l) { raw->push(ChildEvent::Kind::Stderr, l); };
  auto proc = base::proc::Process::start(base::Context::background(), std::move(cmd));
  if (!proc)
    return base::fail(base::Error("start " + spec.program + ": " + proc.error().message()));
  s->pid = (*proc)->pid();
  s->proc = std::move(*proc);
  // Not yet reaped, so the pid is still this child's.
  s->pidFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0)));

  try {
    std::lock_guard lock(s->mu);
    s->deliverer = std::thread([s] { s->run(); });
    s->delivererId = s->deliverer.get_id();
  } catch (const std::system_error& e) {
    (void)s->proc->kill();
    s->proc->wait();
    return base::fail(base::Error(std::string("start output handler: ") + e.what()));
  }
  return std::unique_ptr<Child>(new Child(s));
}

}  // namespace desktop::shell
