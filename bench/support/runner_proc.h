#pragma once

// What the benchmarks of the real fh-runner share: starting it (or a peer) as a process of its
// own, asking it for /healthz, and reading its threads, resident memory and mapped libraries from
// /proc, so that what is counted is the server's and never the client's.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline constexpr const char* kRunnerToken =
    "bench-0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// A blocking loopback connection; -1 when refused.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET on an open connection, kept alive; true on a 200 whose whole answer was read.
inline bool getOk(int fd, const std::string& path, bool keepAlive) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[4096];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      if (cl == std::string::npos) cl = got.find("content-length: ");
      size_t want = cl == std::string::npos || cl > end
                        ? 0
                        : std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() >= end + 4 + want) break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.compare(0, 12, "HTTP/1.1 200") == 0;
}

inline bool healthy(int port, const std::string& path = "/healthz") {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  bool ok = getOk(fd, path, false);
  ::close(fd);
  return ok;
}

// A field of /proc/<pid>/status in its own unit (kB for memory).
inline long procStatus(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t k = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, k, key) == 0) return std::strtol(line.c_str() + k, nullptr, 10);
  }
  return 0;
}
inline long rssKb(pid_t pid) { return procStatus(pid, "VmRSS:"); }
inline long threads(pid_t pid) { return procStatus(pid, "Threads:"); }

// The ids of the process's threads now.
inline std::set<long> taskIds(pid_t pid) {
  std::set<long> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.insert(std::strtol(e->d_name, nullptr, 10));
    }
    ::closedir(d);
  }
  return out;
}

// True when a socket listens on 127.0.0.1:`port` in the process's network namespace: seen from
// /proc without connecting, so the server has had no connection yet.
inline bool listening(pid_t pid, int port) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line;
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address   st ...": state 0A is LISTEN.
    std::istringstream f(line);
    std::string sl, local, remote, st;
    f >> sl >> local >> remote >> st;
    if (local == want && st == "0A") return true;
  }
  return false;
}

// The distinct shared objects mapped into the process.
inline std::set<std::string> sharedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return libs;
}

// A child process with exactly `env`, stdout to /dev/null and stderr to `log`; killed and
// reaped when this goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, std::vector<std::string> env,
        const std::string& log) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argp.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The runner's environment for a benchmark: a private home and workspace root under `dir`, its
// token, and the loopback port.
inline std::vector<std::string> runnerEnv(const std::string& dir, int port) {
  std::filesystem::create_directories(dir + "/home");
  std::filesystem::create_directories(dir + "/ws");
  return {
      "PATH=/usr/bin:/bin",
      "HOME=" + dir + "/home",
      "TERMINAL_ADDR=127.0.0.1:" + std::to_string(port),
      std::string("TERMINAL_TOKEN=") + kRunnerToken,
      "WORKSPACES_DIR=" + dir + "/ws",
      "RUNNER_PID_FILE=" + dir + "/run/runner.pid",
  };
}

// Waits until the server on `port` answers 200 on `path`; false when it ended or took longer
// than `giveUp`.
inline bool waitHealthy(Child& c, int port, std::chrono::milliseconds giveUp,
                        const std::string& path = "/healthz") {
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < giveUp) {
    if (healthy(port, path)) return true;
    if (!c.running()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// The system's load averages, printed beside every figure: the machine is shared.
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + " " + b + " " + c;
}

inline std::string runnerBin(const char* built) {
  const char* v = std::getenv("RUNNER_BIN");
  return v != nullptr && *v != '\0' ? v : built;
}

}  // namespace bench
