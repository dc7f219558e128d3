#include "desktop/src/shell/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

extern char** environ;

namespace desktop::shell {

namespace {

constexpr size_t kMaxLine = 1 << 20;

}  // namespace

struct Child::State {
  std::mutex mu;
  std::condition_variable ended;  // signalled once `exited` is set
  Handler handler;                // cleared when the handle is dropped
  pid_t pid = -1;
  bool group = false;
  bool reaped = false;  // from here on the pid may belong to another process
  bool exited = false;  // reaped and its output read
  int in = -1;
  // Held while the handler runs, so that dropping the handle waits for a call in progress.
  std::mutex calling;
  std::thread::id reader;

  void deliver(const ChildEvent& e) {
    std::lock_guard call(calling);
    Handler h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    if (!h) return;
    try {
      h(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "child: event handler threw: %s\n", ex.what());
    }
  }
};

namespace {

struct LineSplitter {
  ChildEvent::Kind kind;
  std::string buf;

  void feed(Child::State& s, const char* data, size_t n) {
    buf.append(data, n);
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      emit(s, std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    while (buf.size() >= kMaxLine) {  // a line without end must not grow without bound
      emit(s, std::string_view(buf).substr(0, kMaxLine));
      buf.erase(0, kMaxLine);
    }
  }
  void flush(Child::State& s) {
    if (!buf.empty()) emit(s, buf);
    buf.clear();
  }
  void emit(Child::State& s, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ChildEvent e;
    e.kind = kind;
    e.line = std::string(line);
    s.deliver(e);
  }
};

// Reads both pipes until the child has ended, then drains them and reports the end. Output of
// grandchildren that keep the pipes open does not hold the end back.
void readLoop(std::shared_ptr<Child::State> s, int outFd, int errFd) {
  LineSplitter out{ChildEvent::Kind::Stdout, {}};
  LineSplitter err{ChildEvent::Kind::Stderr, {}};
  int fds[2] = {outFd, errFd};
  LineSplitter* split[2] = {&out, &err};
  char buf[8192];
  int status = 0;
  bool ended = false;
  while (!ended) {
    pollfd p[2];
    int n = 0;
    int idx[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (n > 0) {
      ::poll(p, static_cast<nfds_t>(n), 100);
      for (int k = 0; k < n; ++k) {
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int i = idx[k];
        ssize_t r = ::read(fds[i], buf, sizeof buf);
        if (r > 0) {
          split[i]->feed(*s, buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reaped under the lock that kill() takes, so no signal reaches a pid already given back.
    std::lock_guard lock(s->mu);
    pid_t w = ::waitpid(s->pid, &status, WNOHANG);
    if (w == s->pid || (w < 0 && errno == ECHILD)) ended = s->reaped = true;
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 0) continue;
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    for (;;) {
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r <= 0) break;
      split[i]->feed(*s, buf, static_cast<size_t>(r));
    }
    ::close(fds[i]);
  }
  out.flush(*s);
  err.flush(*s);
  ChildEvent e;
  e.kind = ChildEvent::Kind::Terminated;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  {
    std::lock_guard lock(s->mu);
    s->exited = true;
  }
  s->ended.notify_all();
  s->deliver(e);
}

}  // namespace

Child::~Child() {
  {
    std::lock_guard lock(s_->mu);
    s_->handler = nullptr;
    if (s_->in >= 0) {
      ::close(s_->in);
      s_->in = -1;
    }
  }
  // A handler may drop its own handle; any other caller waits until no call runs.
  if (std::this_thread::get_id() != s_->reader) {
    std::lock_guard wait(s_->calling);
  }
}

pid_t Child::pid() const { return s_->pid; }

bool Child::exited() const {
  std::lock_guard lock(s_->mu);
  return s_->exited;
}

bool Child::waitExited(std::chrono::milliseconds limit) const {
  std::unique_lock lock(s_->mu);
  return s_->ended.wait_for(lock, limit, [&] { return s_->exited; });
}

base::Status Child::kill(int sig) const {
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return base::fail(base::Error("the process has already ended"));
  if (::kill(s_->group ? -s_->pid : s_->pid, sig) != 0) {
    return base::fail(base::sysError("kill", errno));
  }
  return {};
}

base::Status Child::write(std::string_view data) const {
  std::lock_guard lock(s_->mu);
  if (s_->in < 0) return base::fail(base::Error("the process input is closed"));
  while (!data.empty()) {
    ssize_t n = ::write(s_->in, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Child::closeStdin() const {
  std::lock_guard lock(s_->mu);
  if (s_->in >= 0) {
    ::close(s_->in);
    s_->in = -1;
  }
}

base::Result<std::unique_ptr<Child>> spawnChild(const ChildSpec& spec, Child::Handler onEvent) {
  if (spec.program.empty()) return base::fail(base::Error("no program to start"));
  int outP[2], errP[2], inP[2] = {-1, -1};
  if (::pipe2(outP, O_CLOEXEC) != 0) return base::fail(base::sysError("pipe", errno));
  if (::pipe2(errP, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outP[0]), ::close(outP[1]);
    return base::fail(base::sysError("pipe", e));
  }
  if (spec.pipeStdin && ::pipe2(inP, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outP[0]), ::close(outP[1]), ::close(errP[0]), ::close(errP[1]);
    return base::fail(base::sysError("pipe", e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.pipeStdin) {
    posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.newProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argStore;
  argStore.push_back(spec.program);
  argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (spec.env) {
    envStore = *spec.env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(),
                          spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outP[1]);
  ::close(errP[1]);
  if (spec.pipeStdin) ::close(inP[0]);
  if (rc != 0) {
    ::close(outP[0]), ::close(errP[0]);
    if (spec.pipeStdin) ::close(inP[1]);
    return base::fail(base::sysError("start " + spec.program, rc));
  }

  auto s = std::make_shared<Child::State>();
  s->handler = std::move(onEvent);
  s->pid = pid;
  s->group = spec.newProcessGroup;
  s->in = spec.pipeStdin ? inP[1] : -1;
  // The reader owns its share of the state and ends on its own once the child has ended: a
  // dropped handle lets the child run on (the runner outlives the program), so nothing joins it.
  std::thread reader;
  {
    std::lock_guard lock(s->mu);
    reader = std::thread(readLoop, s, outP[0], errP[0]);
    s->reader = reader.get_id();
  }
  reader.detach();
  return std::unique_ptr<Child>(new Child(s));
}

}  // namespace desktop::shell
