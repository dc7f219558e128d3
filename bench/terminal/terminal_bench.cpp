// The real fh-runner's terminals, measured from outside its process: the threads and resident
// memory that 32 live sessions with a viewer each add to the runner, and keystroke echo through
// the plain terminal (/ws) and a live terminal viewer against a plain pseudo-terminal reader
// behind a TCP port (bench_pty_relay), all running the same program.
//
// The program in every terminal puts its terminal in raw mode without echo and copies its input
// back, so each key comes back as exactly that key: the loop waits for each key's own echo and
// fails on any other byte.
//
//   bench_terminal [keys]   (default 1000 keys a path, in 5 interleaved slices)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/runner_proc.h"
#include "bench/support/verdict.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 32;
constexpr double kThreadsPerSessionGoal = 0.2;
constexpr double kSessionsMemoryGoalMiB = 4.0;
constexpr double kEchoGoal = 1.5;
constexpr int kSlices = 5;
constexpr std::string_view kReady = "ready\n";

// A client connection to a terminal: a page's WebSocket or the peer's plain TCP.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  virtual bool send(std::string_view data) = 0;
  // The terminal's next bytes; nullopt when the connection ended or stalled.
  virtual std::optional<std::string> recv() = 0;

 protected:
  bool connectTo(int port) {
    fd_ = bench::connectLoopback(port);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A terminal that never answers fails the run instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }
  bool sendAll(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool recvAll(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      ssize_t got = ::recv(fd_, b, n, 0);
      if (got <= 0) return false;
      b += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
};

class TcpConn : public Conn {
 public:
  bool open(int port) { return connectTo(port); }
  bool send(std::string_view data) override { return sendAll(data); }
  std::optional<std::string> recv() override {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
};

// A page's side of a WebSocket, as plain as a browser's: one blocking socket, masked frames out,
// frames in; so that the echo measures the runner and not a client's own threads.
class PageConn : public Conn {
 public:
  std::string open(int port, const std::string& target, const std::string& headers) {
    if (!connectTo(port)) return "connect failed";
    std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        headers + "\r\n";
    if (!sendAll(req)) return "handshake write failed";
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) return "handshake read failed";
      head += c;
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) return "refused: " + head.substr(0, 40);
    return "";
  }
  bool send(std::string_view data) override {
    std::string f;
    f += static_cast<char>(0x82);
    f += static_cast<char>(0x80 | data.size());  // keys only: under 126 bytes
    f.append("\x01\x02\x03\x04", 4);
    for (size_t i = 0; i < data.size(); ++i) f += static_cast<char>(data[i] ^ f[2 + (i % 4)]);
    return sendAll(f);
  }
  // The payload of the next binary frame: the terminal's output. Text frames are the runner's
  // own notes and are passed over.
  std::optional<std::string> recv() override {
    for (;;) {
      unsigned char h[2];
      if (!recvAll(h, 2)) return std::nullopt;
      uint64_t n = h[1] & 0x7F;
      if (n == 126 || n == 127) {
        unsigned char ext[8];
        size_t k = n == 126 ? 2 : 8;
        if (!recvAll(ext, k)) return std::nullopt;
        n = 0;
        for (size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
      }
      std::string payload(n, '\0');
      if (n > 0 && !recvAll(payload.data(), n)) return std::nullopt;
      int op = h[0] & 0x0F;
      if (op == 2) return payload;
      if (op == 8) return std::nullopt;
    }
  }
};

// Reads until the program has said it is in raw mode; anything before that is the shell's.
bool waitReady(Conn& c) {
  std::string seen;
  while (seen.find(kReady) == std::string::npos) {
    auto m = c.recv();
    if (!m) return false;
    seen += *m;
    if (seen.size() > 65536) seen.erase(0, seen.size() - 64);
  }
  return true;
}

struct Path {
  std::string name;
  std::unique_ptr<Conn> conn;
  std::vector<double> us;
  std::string failure;
};

// `keys` keys, each timed from its write to its own echo.
void echo(Path& p, int keys, int& next) {
  for (int i = 0; i < keys && p.failure.empty(); ++i) {
    char key = static_cast<char>('a' + (next++ % 26));
    auto t0 = Clock::now();
    if (!p.conn->send(std::string_view(&key, 1))) {
      p.failure = "write failed";
      return;
    }
    std::string got;
    while (got.empty()) {
      auto m = p.conn->recv();
      if (!m) {
        p.failure = "no echo";
        return;
      }
      got += *m;
    }
    p.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (got != std::string(1, key)) p.failure = "echo was not the key alone";
  }
}

struct Stats {
  double min = 0, median = 0, max = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

const char* verdict(bool met) { return met ? "MET" : "MISSED"; }

std::string liveTarget() { return "/workspaces/ws1/term?cmd=shell"; }
std::string bearer() {
  return std::string("Authorization: Bearer ") + bench::kRunnerToken + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  int keys = argc > 1 ? std::max(kSlices, std::atoi(argv[1])) : 1000;
  std::string runnerBin = bench::runnerBin(VEMORA_RUNNER_BIN);
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-terminal-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  int status = 0;
  {
    std::string prog = dir + "/raw-echo";
    {
      std::ofstream f(prog);
      f << "#!/bin/sh\nstty raw -echo\nprintf 'ready\\n'\nexec cat\n";
    }
    ::chmod(prog.c_str(), 0755);
    std::filesystem::create_directories(dir + "/ws/ws1");

    int port = bench::freePort();
    auto env = bench::runnerEnv(dir, port);
    env.push_back("SHELL=" + prog);
    env.push_back("TERMINAL_COMMAND=" + prog);
    env.push_back("TERMINAL_TRANSCRIPT_DIR=" + dir + "/transcripts");
    bench::Child runner({runnerBin}, env, dir + "/runner.log");
    int peerPort = bench::freePort();
    bench::Child peer({VEMORA_RELAY_BIN, std::to_string(peerPort), prog},
                      {"PATH=/usr/bin:/bin", "HOME=" + dir + "/home"}, dir + "/peer.log");
    if (!bench::waitHealthy(runner, port, 30s)) {
      std::printf("bench/terminal: FAILED: the runner did not answer /healthz (see %s)\n",
                  (dir + "/runner.log").c_str());
      return 1;
    }
    const pid_t pid = runner.pid();

    // Threads and memory: the runner at rest, then with every session printing and viewed.
    std::this_thread::sleep_for(500ms);
    long t0 = bench::threads(pid), r0 = bench::rssKb(pid);
    std::vector<std::unique_ptr<PageConn>> viewers;
    for (int i = 0; i < kSessions && status == 0; ++i) {
      auto v = std::make_unique<PageConn>();
      if (auto err = v->open(port, liveTarget(), bearer()); !err.empty() || !waitReady(*v)) {
        std::printf("bench/terminal: FAILED: live session %d: %s\n", i + 1,
                    err.empty() ? "no output" : err.c_str());
        status = 1;
      }
      viewers.push_back(std::move(v));
    }
    if (status != 0) return status;
    std::this_thread::sleep_for(500ms);
    long t1 = bench::threads(pid), r1 = bench::rssKb(pid);
    double perSession = static_cast<double>(t1 - t0) / kSessions;
    double addedMiB = static_cast<double>(r1 - r0) / 1024.0;
    std::string load = bench::loadAverage();
    bool threadsMet = perSession <= kThreadsPerSessionGoal;
    bool memoryMet = addedMiB < kSessionsMemoryGoalMiB;
    std::printf(
        "terminal: %d live sessions with a viewer each: runner threads %ld -> %ld (%.2f a "
        "session), resident %.1f -> %.1f MiB (%+.1f MiB) [%s]\n",
        kSessions, t0, t1, perSession, r0 / 1024.0, r1 / 1024.0, addedMiB, load.c_str());
    std::printf("  threads a session %.2f, goal <= %.1f: %s\n", perSession, kThreadsPerSessionGoal,
                verdict(threadsMet));
    std::printf("  memory added %.1f MiB, goal < %.0f MiB: %s\n", addedMiB, kSessionsMemoryGoalMiB,
                verdict(memoryMet));
    bench::verdict("terminal threads a session", bench::figure("%.2f", perSession), "-",
                   perSession / kThreadsPerSessionGoal,
                   bench::figure("<= %.1f", kThreadsPerSessionGoal), threadsMet);
    bench::verdict("terminal memory added", bench::figure("%.1f MiB", addedMiB), "-",
                   addedMiB / kSessionsMemoryGoalMiB,
                   bench::figure("< %.0f MiB", kSessionsMemoryGoalMiB), memoryMet);
    if (!threadsMet || !memoryMet) status = 1;
    // The runner keeps at most 32 live terminals: the live echo goes through the first one.
    std::unique_ptr<PageConn> live = std::move(viewers.front());
    viewers.clear();

    // Echo: the three paths in turn, a slice each, so the shared machine's load weighs alike.
    std::vector<Path> paths;
    {
      auto c = std::make_unique<TcpConn>();
      bool up = false;
      for (int i = 0; i < 200 && !(up = c->open(peerPort)); ++i) {
        c = std::make_unique<TcpConn>();
        std::this_thread::sleep_for(10ms);
      }
      paths.push_back({"peer (plain pty reader)", std::move(c), {}, up ? "" : "no peer"});
    }
    {
      auto c = std::make_unique<PageConn>();
      std::string err = c->open(port, std::string("/ws?token=") + bench::kRunnerToken, "");
      paths.push_back({"/ws", std::move(c), {}, err});
    }
    for (auto& p : paths) {
      if (p.failure.empty() && !waitReady(*p.conn)) p.failure = "no output";
    }
    paths.push_back({"live terminal viewer", std::move(live), {}, ""});
    int next = 0;
    for (int s = 0; s < kSlices; ++s) {
      for (auto& p : paths) echo(p, keys / kSlices, next);
    }
    load = bench::loadAverage();
    for (auto& p : paths) {
      if (p.failure.empty()) continue;
      std::printf("bench/terminal: FAILED: echo through %s: %s\n", p.name.c_str(),
                  p.failure.c_str());
      status = 1;
    }
    if (status == 0 || paths[0].failure.empty()) {
      Stats peerStats = stats(paths[0].us);
      std::printf("terminal: echo, %d keys a path, each waiting for its own echo [%s]\n",
                  keys / kSlices * kSlices, load.c_str());
      for (auto& p : paths) {
        Stats st = stats(p.us);
        std::printf("  %-24s min %7.1f  median %7.1f  max %8.1f us", p.name.c_str(), st.min,
                    st.median, st.max);
        if (&p == &paths[0]) {
          std::printf("\n");
          continue;
        }
        double ratio = peerStats.median > 0 ? st.median / peerStats.median : 0;
        bool met = p.failure.empty() && ratio <= kEchoGoal;
        std::printf("  median vs peer %.2fx, goal <= %.1fx: %s\n", ratio, kEchoGoal, verdict(met));
        bench::verdict("terminal echo " + p.name, bench::figure("%.1f us", st.median),
                       bench::figure("%.1f us (plain pty reader)", peerStats.median), ratio,
                       bench::figure("<= %.1f", kEchoGoal), met);
        if (!met) status = 1;
      }
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
