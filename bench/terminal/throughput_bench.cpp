// A live terminal and the plain terminal against a plain reader of a pseudo terminal running the
// same program: throughput, at least 1.2 times the plain reader's, and every byte must arrive, else
// the run fails. Runner and reader share this process; threads, memory and echo of the real
// runner are bench_terminal's.
//
//   bench_terminal_throughput [--bytes N]   (default 256 MiB)
//   bench_terminal_throughput --produce N   (the program in the terminal: N bytes to stdout,
//                                            fast, once it has read the line "go")

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/pty/pty.h"
#include "bench/support/produce.h"
#include "bench/support/verdict.h"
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
// Of the plain reader's rate.
constexpr double kThroughputGoal = 1.2;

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

  int failures = 0;
  bool missed = false;
  auto check = [&](const char* what, const Run& r) {
    if (r.bytes == want) return;
    ++failures;
    fmt::print("{}: incomplete: {} of {} bytes ({})\n", what, r.bytes, want, r.note);
  };
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::string tdir = dir + "/t" + std::to_string(round);
    Run p, live, plainWs;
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
    if (round + 1 == kRounds) {
      std::string peer = bench::figure("%.1f MiB/s (plain reader)", p.rate() / (1 << 20));
      std::string goal = bench::figure(">= %.1f", kThroughputGoal);
      for (auto [name, run] : {std::pair{"terminal throughput live viewer", &live},
                               std::pair{"terminal throughput /ws", &plainWs}}) {
        if (!bench::verdict(name, bench::figure("%.1f MiB/s", run->rate() / (1 << 20)), peer,
                            ratio(*run), goal, ratio(*run) >= kThroughputGoal)) {
          missed = true;
        }
      }
    }
  }
  std::filesystem::remove_all(dir);
  if (failures > 0) {
    fmt::print("bench/terminal: FAILED, {} runs did not receive every byte\n", failures);
    return 1;
  }
  return missed ? 1 : 0;
}
