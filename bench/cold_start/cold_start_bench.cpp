// How long fh-runner takes from its launch to the first 200 from /healthz: the median of 20
// starts, each in a fresh folder on a fresh port, with the shared libraries it has loaded then.
//
//   bench_cold_start [runner program]   (default: the fh-runner of this build; RUNNER_BIN too)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStarts = 20;
constexpr double kGoalMs = 20.0;
constexpr auto kGiveUp = std::chrono::seconds(10);

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

// One GET /healthz on a fresh connection: true on a 200.
bool healthy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const char req[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[16] = {};
      size_t got = 0;
      for (ssize_t n; got < 12 && (n = ::read(fd, buf + got, 12 - got)) > 0;) {
        got += static_cast<size_t>(n);
      }
      ok = got == 12 && std::string(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

// The distinct shared objects mapped into the process.
size_t sharedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return libs.size();
}

struct Start {
  double ms = -1;
  size_t libs = 0;
};

Start startOnce(const std::string& runner, const std::string& dir) {
  int port = freePort();
  std::filesystem::create_directories(dir + "/home");
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + dir + "/home",
      "TERMINAL_ADDR=127.0.0.1:" + std::to_string(port),
      "TERMINAL_TOKEN=bench-0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab",
      "WORKSPACES_DIR=" + dir + "/ws",
      "RUNNER_PID_FILE=" + dir + "/run/runner.pid",
  };
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = runner;
  char* argv[] = {prog.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/runner.log").c_str(), O_WRONLY | O_CREAT, 0600);
  Start out;
  pid_t pid = -1;
  auto t0 = Clock::now();
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cold start: cannot start %s\n", runner.c_str());
    return out;
  }
  while (Clock::now() - t0 < kGiveUp) {
    if (healthy(port)) {
      out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      out.libs = sharedLibraries(pid);
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  if (out.ms < 0)
    std::fprintf(stderr, "cold start: no 200 from /healthz; see %s/runner.log\n", dir.c_str());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runner = argc > 1                    ? argv[1]
                       : std::getenv("RUNNER_BIN") ? std::getenv("RUNNER_BIN")
                                                   : VEMORA_RUNNER_BIN;
  std::string tmpl = (std::filesystem::temp_directory_path() / "coldstart.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  std::string top = tmpl;
  // One start first that is not counted: it brings the program and its libraries into the cache.
  (void)startOnce(runner, top + "/warm");
  std::vector<double> ms;
  size_t libs = 0;
  for (int i = 0; i < kStarts; ++i) {
    Start s = startOnce(runner, top + "/" + std::to_string(i));
    if (s.ms < 0) {
      std::filesystem::remove_all(top);
      return 1;
    }
    ms.push_back(s.ms);
    libs = s.libs;
  }
  std::filesystem::remove_all(top);
  std::sort(ms.begin(), ms.end());
  double median = (ms[kStarts / 2 - 1] + ms[kStarts / 2]) / 2;
  std::printf(
      "cold start: fh-runner to the first 200 from /healthz: median %.1f ms of %d starts "
      "(fastest %.1f, slowest %.1f), %zu shared libraries loaded; goal under %.0f ms: %s\n",
      median, kStarts, ms.front(), ms.back(), libs, kGoalMs, median < kGoalMs ? "met" : "missed");
  return 0;
}
