// A live terminal and the plain terminal against a plain reader of a pseudo terminal running the
// same program: throughput (every byte must arrive, else the run fails), keystroke echo latency
// (through a page-like client of one blocking socket) with the threads' waits a key, and the
// threads and resident memory with 32 idle shells that each have a viewer.
//
//   bench_terminal [--bytes N]       (default 256 MiB)
//   bench_terminal --produce N       (the program in the terminal: N bytes to stdout, fast, once
//                                     it has read the line "go")

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/pty/pty.h"
#include "bench/support/produce.h"
#include "runner/internal/terminal/live_handler.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/terminal/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace term = runner::terminal;
using bench::produce;
using bench::producedOnTheTerminal;
using bench::seconds;
using bench::selfExe;

constexpr uint64_t kDefaultBytes = uint64_t{256} << 20;

long procStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t k = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, k, key) == 0) return std::strtol(line.c_str() + k, nullptr, 10);
  }
  return 0;
}

long rssKb() { return procStatus("VmRSS:"); }
long threads() { return procStatus("Threads:"); }

// User and system time of this process's threads (not the program's, nor the kernel's workers
// that move the terminal's data): what a path costs beside the plain reader, whatever the load.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Run {
  uint64_t bytes = 0;
  uint64_t pieces = 0;  // reads or messages
  double secs = 0;
  double cpu = 0;
  std::string note;
  static Run failed(std::string why) {
    Run r;
    r.note = std::move(why);
    return r;
  }
  double rate() const { return secs > 0 ? static_cast<double>(bytes) / secs : 0; }
  void add(const Run& r) {
    bytes += r.bytes;
    pieces += r.pieces;
    secs += r.secs;
    cpu += r.cpu;
    note = r.note;
  }
};

// Each round's bytes go in this many short runs per path, taken in turn, so that the changing
// load of a shared machine weighs on every path alike.
constexpr int kSlices = 8;

// The program starts printing once its reader is there and sends this line: a live session's
// output before its viewer attaches would only reach it as far as the backlog holds. The
// terminal echoes the line ahead of the output.
constexpr std::string_view kGo = "go\n";
constexpr uint64_t kGoEcho = 4;  // "go\r\n"

int produceOnGo(uint64_t n) {
  std::string line;
  char c;
  for (;;) {
    if (::read(0, &c, 1) != 1) return 1;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "go") return produce(n);
    line.clear();
  }
}

// The limit: one thread reading the pseudo terminal straight into a buffer.
Run plainReader(uint64_t n) {
  base::pty::Command cmd;
  cmd.program = selfExe();
  cmd.args = {"--produce", std::to_string(n)};
  auto start = Clock::now();
  double cpu0 = cpuSeconds();
  auto p = base::pty::Pty::start(cmd);
  if (!p) return Run::failed(p.error().message());
  Run r;
  if (!(*p)->write(kGo)) return Run::failed("write failed");
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto got = (*p)->read(buf);
    if (!got) break;
    r.bytes += *got;
    ++r.pieces;
  }
  (void)(*p)->close();
  r.secs = seconds(Clock::now() - start);
  r.cpu = cpuSeconds() - cpu0;
  return r;
}

// The runner's two terminal paths on loopback: /term (registry, pump, viewer) and /ws (plain).
// /term?prog=produce&n=N, /term?prog=cat, /term?prog=shell; /ws?prog=...&token=t likewise.
struct Runner {
  std::unique_ptr<term::Registry> reg;
  std::unique_ptr<base::http::Server> server;
  std::thread serving;
  std::string addr;
  std::string exe = selfExe();

  explicit Runner(const std::string& transcriptDir) {
    auto store = term::Store::NewStore(transcriptDir);
    std::vector<term::Option> opts;
    if (store) opts.push_back(term::WithTranscripts(*store));
    reg = term::Registry::NewRegistry(base::Context(), opts);
    server = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::Request& r) { handle(w, r); });
    auto l = base::http::Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    addr = l->address();
    serving =
        std::thread([this, l = std::move(*l)]() mutable { (void)server->serve(std::move(l)); });
  }
  ~Runner() {
    server->close();
    serving.join();
    reg->Shutdown();
  }

  std::pair<std::string, std::vector<std::string>> program(const base::http::Request& r) const {
    std::string prog = r.queryValue("prog");
    if (prog == "produce") return {exe, {"--produce", r.queryValue("n")}};
    if (prog == "cat") return {"/bin/cat", {}};
    const char* sh = std::getenv("SHELL");
    return {sh != nullptr && *sh != '\0' ? sh : "/bin/sh", {"-i"}};
  }

  void handle(base::http::ResponseWriter& w, base::http::Request& r) {
    auto [cmd, args] = program(r);
    if (r.path() == "/ws") {
      term::Handler h = term::NewHandler({cmd, args, "/", "t", {}});
      h.ServeHTTP(w, r);
      return;
    }
    auto e = reg->Ensure(
        [&]() -> base::Result<std::unique_ptr<term::PtySession>> {
          auto s = term::Start(cmd, args, "/", std::nullopt);
          if (!s) return base::fail(s.error());
          return std::unique_ptr<term::PtySession>(std::move(*s));
        },
        "", "bench", "shell", "/", "");
    if (!e) {
      base::http::error(w, e.error().message(), 503);
      return;
    }
    term::ServeLive(w, r, e->live, e->resumed);
  }

  base::Result<std::shared_ptr<base::http::WebSocket>> dial(const std::string& path,
                                                            const std::string& query) {
    return base::http::dial(base::Context(), "ws://" + addr + path + "?token=t&" + query);
  }
};

// Everything the program prints, through one of the runner's paths.
Run viaRunner(Runner& runner, const std::string& path, uint64_t n) {
  Run r;
  auto start = Clock::now();
  double cpu0 = cpuSeconds();
  auto ws = runner.dial(path, "prog=produce&n=" + std::to_string(n));
  if (!ws) return Run::failed(ws.error().message());
  if (!(*ws)->writeBinary(base::Context(), kGo)) return Run::failed("write failed");
  for (;;) {
    auto m = (*ws)->read(base::Context());
    if (!m) break;
    if (m->type == base::http::MessageType::binary) {
      r.bytes += m->data.size();
      ++r.pieces;
    }
  }
  r.secs = seconds(Clock::now() - start);
  r.cpu = cpuSeconds() - cpu0;
  auto cs = (*ws)->closeStatus();
  r.note = cs ? fmt::format("closed {} \"{}\"", cs->code, cs->reason) : "connection lost";
  return r;
}

struct Latency {
  double p50 = 0, p99 = 0;
  std::string note;
  double switches = 0;  // waits of this process's threads per key
};

// The times a thread of this process has waited (voluntary context switches) so far, ended
// threads included: each hand-off between threads costs one, whatever the machine's load.
long switchesSoFar() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

constexpr int kEchoSamples = 2000;

Latency summarise(std::vector<double>& us) {
  Latency l;
  if (us.empty()) return l;
  std::sort(us.begin(), us.end());
  l.p50 = us[us.size() / 2];
  l.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return l;
}

// One key to its echo by the terminal's line discipline, read straight from the pseudo terminal.
Latency plainEcho() {
  base::pty::Command cmd;
  cmd.program = "/bin/cat";
  auto p = base::pty::Pty::start(cmd);
  if (!p) return {0, 0, p.error().message()};
  std::vector<double> us;
  std::array<char, 256> buf;
  long sw0 = 0;
  for (int i = 0; i < kEchoSamples + 50; ++i) {
    if (i == 50) sw0 = switchesSoFar();
    auto t0 = Clock::now();
    if (!(*p)->write("x")) return {0, 0, "write failed"};
    for (;;) {
      auto got = (*p)->read(buf);
      if (!got) return {0, 0, "read failed"};
      if (std::memchr(buf.data(), 'x', *got) != nullptr) break;
    }
    if (i >= 50) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // A line now and then keeps the terminal's line buffer short.
    if (i % 100 == 99) {
      (void)(*p)->write("\n");
    }
  }
  long sw = switchesSoFar() - sw0;
  (void)(*p)->close();
  Latency l = summarise(us);
  l.switches = static_cast<double>(sw) / kEchoSamples;
  return l;
}

// A page's side of a WebSocket, as plain as a browser's: one blocking socket, masked frames out,
// frames in; so that the echo measures the runner and not a client's own threads.
class PageSocket {
 public:
  std::string open(const std::string& addr, const std::string& target) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return "connect failed";
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        target, addr);
    if (!sendAll(req)) return "handshake write failed";
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_.get(), &c, 1, 0) != 1) return "handshake read failed";
      head += c;
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) return "refused: " + head.substr(0, 40);
    return "";
  }
  bool send(std::string_view data) {
    std::string f;
    f += static_cast<char>(0x82);
    f += static_cast<char>(0x80 | data.size());  // keys and lines only: under 126 bytes
    f.append("\x01\x02\x03\x04", 4);
    for (size_t i = 0; i < data.size(); ++i) f += static_cast<char>(data[i] ^ f[2 + (i % 4)]);
    return sendAll(f);
  }
  // The payload of the next data frame; nullopt when the connection ends.
  std::optional<std::string> read() {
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
      if (op == 1 || op == 2) return payload;
      if (op == 8) return std::nullopt;
    }
  }

 private:
  bool sendAll(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd_.get(), d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool recvAll(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      ssize_t got = ::recv(fd_.get(), b, n, 0);
      if (got <= 0) return false;
      b += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  base::UniqueFd fd_;
};

// The same through one of the runner's paths, as a page would see it.
Latency socketEcho(Runner& runner, const std::string& path) {
  PageSocket page;
  if (auto err = page.open(runner.addr, path + "?token=t&prog=cat"); !err.empty()) {
    return {0, 0, err};
  }
  std::vector<double> us;
  long sw0 = 0;
  for (int i = 0; i < kEchoSamples + 50; ++i) {
    if (i == 50) sw0 = switchesSoFar();
    auto t0 = Clock::now();
    if (!page.send("x")) return {0, 0, "write failed"};
    for (;;) {
      auto m = page.read();
      if (!m) return {0, 0, "read failed"};
      if (m->find('x') != std::string::npos) break;
    }
    if (i >= 50) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (i % 100 == 99) (void)page.send("\n");
  }
  long sw = switchesSoFar() - sw0;
  Latency l = summarise(us);
  l.switches = static_cast<double>(sw) / kEchoSamples;
  return l;
}

// 32 shells, each with a viewer that waits for output, as the desktop program keeps them.
void idleShells(const std::string& transcriptDir) {
  long rssBefore = rssKb();
  long threadsBefore = threads();
  {
    Runner runner(transcriptDir);
    std::vector<std::shared_ptr<base::http::WebSocket>> pages;
    for (int i = 0; i < 32; ++i) {
      auto ws = runner.dial("/term", "prog=shell");
      if (!ws) {
        fmt::print("idle shells: {}\n", ws.error().message());
        return;
      }
      pages.push_back(*ws);
    }
    // Let every shell print its prompt and settle.
    for (int i = 0; i < 300; ++i) {
      int ready = 0;
      for (auto& row : runner.reg->AllSessions()) ready += row.bytes > 0;
      if (ready == 32) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    long rss = rssKb();
    long t = threads();
    fmt::print(
        "32 idle shells with viewers: {} threads ({:+d} over none, {:.1f} a session), resident "
        "memory {:.1f} MiB ({:+.1f} MiB over none)\n",
        t, t - threadsBefore, static_cast<double>(t - threadsBefore) / 32.0, rss / 1024.0,
        (rss - rssBefore) / 1024.0);
    for (auto& p : pages) p->closeNow();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--produce") == 0) {
    return produceOnGo(std::strtoull(argv[2], nullptr, 10));
  }
  uint64_t n = kDefaultBytes;
  if (argc == 3 && std::strcmp(argv[1], "--bytes") == 0) n = std::strtoull(argv[2], nullptr, 10);
  const uint64_t slice = std::max<uint64_t>(n / kSlices, 1);
  const uint64_t want = producedOnTheTerminal(slice) + kGoEcho;

  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-terminal-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());

  // Threads and memory first, while the heap holds nothing of the throughput runs.
  idleShells(dir + "/idle");

  int failures = 0;
  auto check = [&](const char* what, const Run& r) {
    if (r.bytes == want) return;
    ++failures;
    fmt::print("{}: incomplete: {} of {} bytes ({})\n", what, r.bytes, want, r.note);
  };
  for (int round = 0; round < 3; ++round) {
    std::string tdir = dir + "/t" + std::to_string(round);
    Run p, live, plainWs;
    Latency echoPlain, echoLive, echoWs;
    for (int i = 0; i < kSlices; ++i) {
      // A runner of its own each time: the live run never meets the session of the one before.
      Runner runner(tdir + "/" + std::to_string(i));
      Run a = plainReader(slice);
      check("plain reader", a);
      p.add(a);
      Run b = viaRunner(runner, "/term", slice);
      check("live viewer", b);
      live.add(b);
      Run c = viaRunner(runner, "/ws", slice);
      check("plain terminal /ws", c);
      plainWs.add(c);
    }
    {
      Runner runner(tdir + "/echo");
      echoPlain = plainEcho();
      echoLive = socketEcho(runner, "/term");
      echoWs = socketEcho(runner, "/ws");
    }
    std::filesystem::remove_all(tdir);
    auto ratio = [&](const Run& r) { return p.rate() > 0 ? r.rate() / p.rate() : 0.0; };
    // Bytes per read or message: how much the path joins what the terminal has ready.
    auto piece = [](const Run& r) {
      return r.pieces > 0 ? static_cast<double>(r.bytes) / static_cast<double>(r.pieces) / 1024
                          : 0.0;
    };
    auto cpuMs = [](const Run& r) {
      return r.bytes > 0 ? r.cpu * 1000 / (static_cast<double>(r.bytes) / (1 << 20)) : 0.0;
    };
    fmt::print(
        "round {} ({} MiB written in {} runs a path): plain reader {:.1f} MiB/s ({:.1f} KiB a "
        "read, {:.1f} ms CPU a MiB); live viewer {:.1f} MiB/s, ratio {:.2f} ({:.1f} KiB a "
        "message, {:.1f} ms CPU a MiB, {}); /ws {:.1f} MiB/s, ratio {:.2f} ({:.1f} KiB a message, "
        "{:.1f} ms CPU a MiB, {})\n",
        round + 1, (slice * kSlices) >> 20, kSlices, p.rate() / (1 << 20), piece(p), cpuMs(p),
        live.rate() / (1 << 20), ratio(live), piece(live), cpuMs(live), live.note,
        plainWs.rate() / (1 << 20), ratio(plainWs), piece(plainWs), cpuMs(plainWs), plainWs.note);
    fmt::print(
        "round {} echo (us): plain reader p50 {:.0f} p99 {:.0f}; live viewer p50 {:.0f} p99 {:.0f} "
        "({:.1f}x); /ws p50 {:.0f} p99 {:.0f} ({:.1f}x) {}{}{}\n",
        round + 1, echoPlain.p50, echoPlain.p99, echoLive.p50, echoLive.p99,
        echoPlain.p50 > 0 ? echoLive.p50 / echoPlain.p50 : 0.0, echoWs.p50, echoWs.p99,
        echoPlain.p50 > 0 ? echoWs.p50 / echoPlain.p50 : 0.0, echoPlain.note, echoLive.note,
        echoWs.note);
    fmt::print(
        "round {} voluntary context switches a key (this process, page included): plain reader "
        "{:.1f}; "
        "live viewer {:.1f}; /ws {:.1f}\n",
        round + 1, echoPlain.switches, echoLive.switches, echoWs.switches);
  }
  std::filesystem::remove_all(dir);
  if (failures > 0) {
    fmt::print("bench/terminal: FAILED, {} runs did not receive every byte\n", failures);
    return 1;
  }
  return 0;
}
