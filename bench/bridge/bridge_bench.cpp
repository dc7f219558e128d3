// A terminal program's output through the bridge sockets, as a page receives it on its channel,
// against a direct WebSocket viewer of the same runner in the same run; and one keystroke's echo
// both ways. Every byte must arrive, else the run fails.
//
//   bench_bridge [--bytes N]       (default 64 MiB)
//   bench_bridge --produce N       (the program in the terminal: N bytes to stdout, fast)

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "bench/support/produce.h"
#include "bench/support/verdict.h"
#include "desktop/src/runner_bridge/bridge_socket.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/json.h"
#include "runner/internal/terminal/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace term = runner::terminal;
namespace rb = desktop::runner_bridge;
using bench::produce;
using bench::producedOnTheTerminal;
using bench::seconds;
using bench::selfExe;

constexpr uint64_t kDefaultBytes = uint64_t{64} << 20;
constexpr int kEchoSamples = 1000;
constexpr const char* kToken = "bench-token";

// The runner's plain terminal socket /ws on loopback: ?prog=produce&n=N or ?prog=cat.
struct Runner {
  std::unique_ptr<base::http::Server> server;
  std::thread serving;
  std::string addr;
  std::string exe = selfExe();

  Runner() {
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
  }
  void handle(base::http::ResponseWriter& w, base::http::Request& r) {
    std::string prog = r.queryValue("prog");
    std::string cmd = prog == "produce" ? exe : "/bin/cat";
    std::vector<std::string> args;
    if (prog == "produce") args = {"--produce", r.queryValue("n")};
    term::Handler h = term::NewHandler({cmd, args, "/", kToken, {}});
    h.ServeHTTP(w, r);
  }
};

struct Run {
  uint64_t bytes = 0;
  double secs = 0;
  std::string note;
  double rate() const { return secs > 0 ? static_cast<double>(bytes) / secs : 0; }
};

Run direct(Runner& runner, uint64_t n) {
  Run r;
  auto start = Clock::now();
  auto ws = base::http::dial(base::Context(), "ws://" + runner.addr + "/ws?prog=produce&n=" +
                                                  std::to_string(n) + "&token=" + kToken);
  if (!ws) return {0, 0, ws.error().message()};
  for (;;) {
    auto m = (*ws)->read(base::Context());
    if (!m) break;
    if (m->type == base::http::MessageType::binary) r.bytes += m->data.size();
  }
  r.secs = seconds(Clock::now() - start);
  return r;
}

// A page's side of one bridge socket: each event is written as the channel carries it, then
// read back as the page would.
struct Page {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t bytes = 0;
  std::string tail;  // the latest binary data, for the echo
  uint64_t binaries = 0;
  bool closed = false;
  std::string reason;

  rb::EventSink sink() {
    return [this](const desktop::shell::Json& e) {
      std::string wire = desktop::shell::jsonText(e);
      auto back = desktop::shell::parseJson(wire);
      if (!back) return;
      std::lock_guard lock(mu);
      std::string kind = (*back)["kind"].get<std::string>();
      if (kind == "binary") {
        auto data = base::base64Decode((*back)["data"].get<std::string>());
        if (data) {
          bytes += data->size();
          tail = std::move(*data);
          ++binaries;
        }
      } else if (kind == "close") {
        closed = true;
        reason = (*back)["reason"].get<std::string>();
      }
      cv.notify_all();
    };
  }
};

Run viaBridge(Runner& runner, uint64_t n) {
  desktop::runner_link::RunnerState state(kToken, "https://web.invalid", "/nonexistent/workspaces",
                                          desktop::runner_link::RunnerHost(runner.addr));
  Page page;
  Run r;
  {
    rb::BridgeState bridge;
    auto start = Clock::now();
    auto id = rb::open_runner_socket(state, bridge, "/ws?prog=produce&n=" + std::to_string(n),
                                     page.sink());
    if (!id) return {0, 0, id.error()};
    std::unique_lock lock(page.mu);
    page.cv.wait(lock, [&] { return page.closed; });
    r.secs = seconds(Clock::now() - start);
    r.bytes = page.bytes;
    r.note = page.reason;
  }
  return r;
}

struct Latency {
  double p50 = 0, p99 = 0;
  std::string note;
};

Latency summarise(std::vector<double>& us) {
  Latency l;
  if (us.empty()) return l;
  std::sort(us.begin(), us.end());
  l.p50 = us[us.size() / 2];
  l.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return l;
}

Latency directEcho(Runner& runner) {
  auto ws = base::http::dial(base::Context(),
                             "ws://" + runner.addr + "/ws?prog=cat&token=" + std::string(kToken));
  if (!ws) return {0, 0, ws.error().message()};
  std::vector<double> us;
  for (int i = 0; i < kEchoSamples + 50; ++i) {
    auto t0 = Clock::now();
    if (!(*ws)->writeBinary(base::Context(), "x")) return {0, 0, "write failed"};
    for (;;) {
      auto m = (*ws)->read(base::Context());
      if (!m) return {0, 0, "read failed"};
      if (m->data.find('x') != std::string::npos) break;
    }
    if (i >= 50) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (i % 100 == 99) (void)(*ws)->writeBinary(base::Context(), "\n");
  }
  (*ws)->closeNow();
  return summarise(us);
}

// `pause` between keys; typing keeps the relay on its fast read limit, a pause of over 500 ms
// puts it on the slow one.
Latency bridgeEcho(Runner& runner, int samples, std::chrono::milliseconds pause) {
  desktop::runner_link::RunnerState state(kToken, "https://web.invalid", "/nonexistent/workspaces",
                                          desktop::runner_link::RunnerHost(runner.addr));
  Page page;
  std::vector<double> us;
  std::string note;
  {
    rb::BridgeState bridge;
    auto id = rb::open_runner_socket(state, bridge, "/ws?prog=cat", page.sink());
    if (!id) return {0, 0, id.error()};
    const std::string key = base::base64Encode("x");
    const std::string line = base::base64Encode("\n");
    for (int i = 0; i < samples + 50 && note.empty(); ++i) {
      uint64_t seen;
      {
        std::lock_guard lock(page.mu);
        seen = page.binaries;
      }
      auto t0 = Clock::now();
      if (!rb::send_runner_socket(bridge, *id, key, true)) note = "send failed";
      std::unique_lock lock(page.mu);
      bool got = page.cv.wait_for(lock, 5s, [&] {
        return page.closed || (page.binaries > seen && page.tail.find('x') != std::string::npos);
      });
      if (!got || page.closed) note = "no echo";
      if (i >= 50)
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      lock.unlock();
      if (i % 100 == 99) (void)rb::send_runner_socket(bridge, *id, line, true);
      if (i >= 50) std::this_thread::sleep_for(pause);
    }
    rb::close_runner_socket(bridge, *id);
  }
  Latency l = summarise(us);
  l.note = note;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--produce") == 0) {
    return produce(std::strtoull(argv[2], nullptr, 10));
  }
  uint64_t n = kDefaultBytes;
  if (argc == 3 && std::strcmp(argv[1], "--bytes") == 0) n = std::strtoull(argv[2], nullptr, 10);
  const uint64_t want = producedOnTheTerminal(n);
  int failures = 0;
  std::vector<double> ratios, directRates, bridgeRates;
  for (int round = 0; round < 3; ++round) {
    Runner runner;
    Run d = direct(runner, n);
    Run b = viaBridge(runner, n);
    for (auto* r : {&d, &b}) {
      if (r->bytes != want) {
        ++failures;
        fmt::print("incomplete: {} of {} bytes ({})\n", r->bytes, want, r->note);
      }
    }
    fmt::print(
        "round {} ({} MiB written): direct viewer {:.1f} MiB/s; bridge socket {:.1f} MiB/s, "
        "ratio {:.2f} (goal 0.50; {})\n",
        round + 1, n >> 20, d.rate() / (1 << 20), b.rate() / (1 << 20),
        d.rate() > 0 ? b.rate() / d.rate() : 0.0, b.note);
    ratios.push_back(d.rate() > 0 ? b.rate() / d.rate() : 0.0);
    directRates.push_back(d.rate() / (1 << 20));
    bridgeRates.push_back(b.rate() / (1 << 20));
    if (round == 0) {
      Latency de = directEcho(runner);
      Latency be = bridgeEcho(runner, kEchoSamples, 0ms);
      Latency quiet = bridgeEcho(runner, 20, 600ms);
      fmt::print(
          "keystroke echo (us): direct viewer p50 {:.0f} p99 {:.0f}; bridge socket p50 {:.0f} "
          "p99 {:.0f}; bridge socket after 600 ms quiet p50 {:.0f} p99 {:.0f} {}{}{}\n",
          de.p50, de.p99, be.p50, be.p99, quiet.p50, quiet.p99, de.note, be.note, quiet.note);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double ratio = median(ratios);
  bool met =
      bench::verdict("bridge socket throughput", bench::figure("%.1f MiB/s", median(bridgeRates)),
                     bench::figure("%.1f MiB/s (direct viewer)", median(directRates)), ratio,
                     ">= 0.50", ratio >= 0.5);
  if (failures > 0) {
    fmt::print("bench/bridge: FAILED, {} runs did not receive every byte\n", failures);
    return 1;
  }
  return met ? 0 : 1;
}
