// Throughput of a live terminal to its WebSocket viewer against a plain reader of a pseudo
// terminal running the same program, and the runner's resident memory with 32 idle shells.
//
//   bench_terminal [--bytes N]       (default 256 MiB)
//   bench_terminal --produce N       (the program in the terminal: N bytes to stdout, fast)

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/pty/pty.h"
#include "runner/internal/terminal/live_handler.h"
#include "runner/internal/terminal/registry.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace term = runner::terminal;

constexpr uint64_t kDefaultBytes = uint64_t{256} << 20;

int produce(uint64_t n) {
  // Lines of printable text, as a build log or an agent's transcript would be.
  std::string block;
  while (block.size() < (64 << 10)) {
    block += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ .,;\n";
  }
  uint64_t left = n;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    ssize_t w = ::write(1, block.data(), want);
    if (w <= 0) return 1;
    left -= static_cast<uint64_t>(w);
  }
  return 0;
}

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct Run {
  uint64_t bytes = 0;
  uint64_t pieces = 0;  // reads or messages
  double secs = 0;
  std::string note;
  static Run failed(std::string why) {
    Run r;
    r.note = std::move(why);
    return r;
  }
  double rate() const { return secs > 0 ? static_cast<double>(bytes) / secs : 0; }
};

// The limit: one thread reading the pseudo terminal straight into a buffer.
Run plainReader(uint64_t n) {
  base::pty::Command cmd;
  cmd.program = selfExe();
  cmd.args = {"--produce", std::to_string(n)};
  auto start = Clock::now();
  auto p = base::pty::Pty::start(cmd);
  if (!p) return Run::failed(p.error().message());
  Run r;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto got = (*p)->read(buf);
    if (!got) break;
    r.bytes += *got;
    ++r.pieces;
  }
  (void)(*p)->close();
  r.secs = seconds(Clock::now() - start);
  return r;
}

// The product's path: registry pump (ring, transcript, viewer queue) to a WebSocket viewer.
Run viaViewer(uint64_t n, const std::string& transcriptDir) {
  auto store = term::Store::NewStore(transcriptDir);
  if (!store) return Run::failed(store.error().message());
  auto reg = term::Registry::NewRegistry(base::Context(), {term::WithTranscripts(*store)});
  std::string exe = selfExe();
  base::http::Server server([&](base::http::ResponseWriter& w, base::http::Request& r) {
    auto e = reg->Ensure(
        [&]() -> base::Result<std::unique_ptr<term::PtySession>> {
          auto s = term::Start(exe, {"--produce", std::to_string(n)}, "", std::nullopt);
          if (!s) return base::fail(s.error());
          return std::unique_ptr<term::PtySession>(std::move(*s));
        },
        "", "bench", "shell", "", "");
    if (!e) {
      base::http::error(w, e.error().message(), 503);
      return;
    }
    term::ServeLive(w, r, e->live, e->resumed);
  });
  auto l = base::http::Listener::listen("127.0.0.1:0");
  if (!l) return Run::failed(l.error().message());
  std::string addr = l->address();
  std::thread serving([&, l = std::move(*l)]() mutable { (void)server.serve(std::move(l)); });

  Run r;
  auto start = Clock::now();
  auto ws = base::http::dial(base::Context(), "ws://" + addr + "/term");
  if (!ws) {
    r.note = ws.error().message();
  } else {
    for (;;) {
      auto m = (*ws)->read(base::Context());
      if (!m) break;
      if (m->type == base::http::MessageType::binary) {
        r.bytes += m->data.size();
        ++r.pieces;
      }
    }
    r.secs = seconds(Clock::now() - start);
    auto cs = (*ws)->closeStatus();
    r.note = cs ? fmt::format("closed {} \"{}\"", cs->code, cs->reason) : "connection lost";
  }
  server.close();
  serving.join();
  reg->Shutdown();
  return r;
}

void idleShells(const std::string& transcriptDir) {
  long before = rssKb();
  auto store = term::Store::NewStore(transcriptDir);
  auto reg = term::Registry::NewRegistry(base::Context(), {term::WithTranscripts(*store)});
  const char* sh = std::getenv("SHELL");
  std::string shell = sh != nullptr && *sh != '\0' ? sh : "/bin/sh";
  for (int i = 0; i < 32; ++i) {
    auto e = reg->Ensure(
        [&]() -> base::Result<std::unique_ptr<term::PtySession>> {
          auto s = term::Start(shell, {"-i"}, "/", std::nullopt);
          if (!s) return base::fail(s.error());
          return std::unique_ptr<term::PtySession>(std::move(*s));
        },
        "", "bench", "shell", "/", "");
    if (!e) {
      fmt::print("idle shells: {}\n", e.error().message());
      return;
    }
  }
  // Let every shell print its prompt and settle.
  for (int i = 0; i < 200; ++i) {
    int ready = 0;
    for (auto& row : reg->AllSessions()) ready += row.bytes > 0;
    if (ready == 32) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  long with = rssKb();
  fmt::print(
      "runner resident memory with {} live idle shells ({}): {:.1f} MiB ({:+.1f} MiB over "
      "none)\n",
      reg->LiveCount(), shell, with / 1024.0, (with - before) / 1024.0);
  reg->Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--produce") == 0) {
    return produce(std::strtoull(argv[2], nullptr, 10));
  }
  uint64_t n = kDefaultBytes;
  if (argc == 3 && std::strcmp(argv[1], "--bytes") == 0) n = std::strtoull(argv[2], nullptr, 10);

  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-terminal-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());

  // Memory first, while the heap holds nothing of the throughput runs.
  idleShells(dir + "/idle");

  // Alternating rounds; the best of each side counts.
  Run plain, viewer;
  for (int round = 0; round < 3; ++round) {
    Run p = plainReader(n);
    Run v = viaViewer(n, dir + "/t" + std::to_string(round));
    std::filesystem::remove_all(dir + "/t" + std::to_string(round));
    fmt::print(
        "round {}: plain reader {:.1f} MiB/s ({} bytes in {} reads), viewer {:.1f} MiB/s ({} bytes "
        "in {} messages, {})\n",
        round + 1, p.rate() / (1 << 20), p.bytes, p.pieces, v.rate() / (1 << 20), v.bytes, v.pieces,
        v.note);
    if (p.rate() > plain.rate()) plain = p;
    if (v.rate() > viewer.rate()) viewer = v;
  }
  fmt::print(
      "terminal throughput ({} MiB written): viewer over WebSocket {:.1f} MiB/s, plain "
      "pseudo-terminal reader {:.1f} MiB/s, ratio {:.2f} (goal 0.70)\n",
      n >> 20, viewer.rate() / (1 << 20), plain.rate() / (1 << 20),
      plain.rate() > 0 ? viewer.rate() / plain.rate() : 0.0);

  std::filesystem::remove_all(dir);
  return 0;
}
