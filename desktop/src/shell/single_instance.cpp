#include "desktop/src/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "desktop/src/shell/json.h"

namespace desktop::shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 3000;

bool fillAddr(const fs::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = p.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

void setTimeouts(int fd) {
  timeval tv{kIoTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until a line feed or the end; false on error, timeout or an oversized message.
bool readLine(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return !out.empty();
    out.append(buf, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return true;
    }
    if (out.size() > kMaxMessage) return false;
  }
}

base::Status handOff(const fs::path& sock, const InstanceMessage& mine) {
  sockaddr_un addr{};
  if (!fillAddr(sock, addr))
    return base::fail(base::errorf("socket path too long: {}", sock.string()));
  // The first instance may hold the lock but not listen yet; give it a few seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::fail(base::sysError("socket", errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      setTimeouts(fd.get());
      std::string reply;
      bool ok = writeAll(fd.get(), SingleInstance::encode(mine)) &&
                ::shutdown(fd.get(), SHUT_WR) == 0 && readLine(fd.get(), reply) && reply == "ok";
      if (ok) return {};
      return base::fail(base::Error("the running instance did not take the arguments"));
    }
    int err = errno;
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::fail(base::wrap(base::sysError("connect " + sock.string(), err),
                                   "the running instance does not answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string SingleInstance::encode(const InstanceMessage& m) {
  Json j = {{"args", m.args}, {"cwd", m.cwd}};
  return jsonText(j) + "\n";
}

base::Result<InstanceMessage> SingleInstance::decode(std::string_view line) {
  auto j = parseJson(line);
  if (!j || !j->is_object()) return base::fail(base::Error("malformed instance message"));
  auto args = j->find("args");
  auto cwd = j->find("cwd");
  if (args == j->end() || !args->is_array() || cwd == j->end() || !cwd->is_string()) {
    return base::fail(base::Error("malformed instance message"));
  }
  InstanceMessage m;
  for (const auto& a : *args) {
    if (!a.is_string()) return base::fail(base::Error("malformed instance message"));
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = cwd->get<std::string>();
  return m;
}

base::Result<SingleInstance::Outcome> SingleInstance::start(const fs::path& dir,
                                                            std::string_view identifier,
                                                            const InstanceMessage& mine,
                                                            Handler onMessage) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path lockPath = dir / (std::string(identifier) + ".lock");
  fs::path sockPath = dir / (std::string(identifier) + ".sock");
  sockaddr_un addr{};
  if (!fillAddr(sockPath, addr)) {
    return base::fail(base::errorf("socket path too long: {}", sockPath.string()));
  }

  // O_CLOEXEC: a restart through exec must not inherit the lock, or it would meet itself.
  base::UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lockFd) return base::fail(base::sysError("open " + lockPath.string(), errno));
  if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    lockFd.reset();
    if (err != EWOULDBLOCK) return base::fail(base::sysError("lock " + lockPath.string(), err));
    if (auto st = handOff(sockPath, mine); !st) return base::fail(st.error());
    Outcome out;
    out.handedOff = true;
    return out;
  }

  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->lockFd_ = std::move(lockFd);
  si->socketPath_ = sockPath;
  si->onMessage_ = std::move(onMessage);
  ::unlink(sockPath.c_str());  // left by a start that died; we hold the lock, so it is not live
  si->listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!si->listenFd_) return base::fail(base::sysError("socket", errno));
  mode_t old = ::umask(077);
  int rc = ::bind(si->listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::umask(old);
  if (rc != 0) return base::fail(base::sysError("bind " + sockPath.string(), err));
  if (::listen(si->listenFd_.get(), 8) != 0) return base::fail(base::sysError("listen", errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return base::fail(base::sysError("pipe", errno));
  si->wake_[0].reset(wake[0]);
  si->wake_[1].reset(wake[1]);
  SingleInstance* raw = si.get();
  si->thread_ = std::jthread([raw](std::stop_token st) { raw->serve(st); });
  Outcome out;
  out.primary = std::move(si);
  return out;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    thread_.request_stop();
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1].get(), &c, 1);
    thread_.join();
  }
  if (listenFd_) {
    listenFd_.reset();
    ::unlink(socketPath_.c_str());
  }
  for (auto& fd : wake_) fd.reset();
  lockFd_.reset();
}

void SingleInstance::serve(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    base::UniqueFd conn(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    handle(conn.get());
  }
}

void SingleInstance::handle(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    return;  // another user's process has no say here
  }
  setTimeouts(conn);
  std::string line;
  if (!readLine(conn, line)) return;
  auto msg = decode(line);
  if (!msg) return;
  writeAll(conn, "ok\n");
  if (onMessage_) onMessage_(std::move(*msg));
}

}  // namespace desktop::shell
