#include "runner/internal/terminal/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/http/recorder.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "runner/internal/terminal/counting_output_test.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/terminal/static.h"
#include "runner/internal/terminal/thread_count_test.h"
#include "tests/support/eventually.h"

namespace runner::terminal {
namespace {

base::http::Request request(std::string target, std::string host, std::string origin,
                            std::string auth = {}) {
  base::http::Headers h;
  h.set("Host", host);
  if (!origin.empty()) h.set("Origin", origin);
  if (!auth.empty()) h.set("Authorization", auth);
  return base::http::Request("GET", target, h);
}

TEST(PlainTerminal, LoopbackHost) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:7681", true},
      {"127.0.0.1:80", true},
      {"127.9.8.7", true},
      {"[::1]:7681", true},
      {"::1", true},
      {"LOCALHOST", false},
      {"192.168.1.5:7681", false},
      {"example.test", false},
      {"128.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackHost(c.host), c.want) << c.host;
}

TEST(PlainTerminal, OriginRule) {
  Handler h = NewHandler({"/bin/sh", {}, "", "tok", {"https://app.example.test/"}});
  struct Case {
    std::string host, origin;
    bool want;
  };
  const Case cases[] = {
      {"localhost:7681", "", true},
      {"localhost:7681", "http://localhost:7681", true},
      {"localhost:7681", "http://localhost:7681/", true},
      {"192.168.1.5:7681", "http://localhost:7681", false},
      {"192.168.1.5:7681", "http://192.168.1.5:7681", false},
      {"127.0.0.1:9", "https://app.example.test", true},
      {"127.0.0.1:9", "https://evil.example.test", false},
      {"127.0.0.1:9", "http://127.0.0.1:10", false},
      {"127.0.0.1:9", "not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.originAllowed(request("/ws", c.host, c.origin)), c.want) << c.origin << c.host;
}

TEST(PlainTerminal, RefusalsArePlainText) {
  struct Case {
    std::string token;  // of the handler
    std::string target, origin, auth;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"tok", "/ws?token=tok", "http://evil.test", "", 403, "origin_forbidden\n"},
      {"tok", "/ws", "", "Bearer tok", 401, "unauthorized\n"},
      {"tok", "/ws?token=tox", "", "", 401, "unauthorized\n"},
      {"tok", "/ws?token=tokk", "", "", 401, "unauthorized\n"},
      {"", "/ws?token=", "", "", 401, "unauthorized\n"},
  };
  for (const auto& c : cases) {
    Handler h = NewHandler({"/bin/sh", {}, "", c.token, {}});
    base::http::ResponseRecorder w;
    auto r = request(c.target, "127.0.0.1:1", c.origin, c.auth);
    h.ServeHTTP(w, r);
    EXPECT_EQ(w.code(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
}

TEST(PlainTerminal, StaticPage) {
  auto serve = StaticHandler();
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {{"/", 200},
                        {"/?token=x", 200},
                        {"/index.html", 404},
                        {"/x", 404},
                        {"/vendor/xterm.js", 200},
                        {"/vendor/addon-fit.js", 200},
                        {"/vendor/xterm.css", 200},
                        {"/vendor/xterm.LICENSE", 404}};
  for (const auto& c : cases) {
    base::http::ResponseRecorder w;
    auto r = request(c.target, "127.0.0.1:1", "");
    serve(w, r);
    EXPECT_EQ(w.code(), c.status) << c.target;
    if (c.target.starts_with("/?") || c.target == "/") {
      EXPECT_NE(w.body().find("Vemora \u2014 live Claude Code"), std::string::npos);
      EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
    }
    if (c.status == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n");
    }
  }
  base::http::ResponseRecorder w;
  auto r = request("/", "127.0.0.1:1", "");
  staticHandlerOver({})(w, r);
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "client unavailable\n");
}

TEST(PlainTerminal, SlowPageGetsEveryByteInOrder) {
  using namespace std::chrono_literals;
  // About 17 MiB: more than the socket buffers of both ends hold.
  constexpr uint64_t kLast = 2000000;
  Handler h = NewHandler({"/bin/sh", {"-c", "seq 1 " + std::to_string(kLast)}, "", "tok", {}});
  base::http::Server server(
      [&](base::http::ResponseWriter& w, base::http::Request& r) { h.ServeHTTP(w, r); });
  auto l = base::http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  std::string addr = l->address();
  std::thread serving([&, l = std::move(*l)]() mutable { (void)server.serve(std::move(l)); });
  // A failed assertion returns early: the server still stops and its thread is joined.
  struct Stop {
    base::http::Server& server;
    std::thread& serving;
    ~Stop() {
      server.close();
      if (serving.joinable()) serving.join();
    }
  } stop{server, serving};

  auto [dctx, cancel] = base::withTimeout(base::Context(), 10s);
  auto ws = base::http::dial(dctx, "ws://" + addr + "/ws?token=tok");
  cancel();
  ASSERT_TRUE(ws) << ws.error().message();
  CountingOutput out(kLast);
  size_t largest = 0;
  for (bool first = true;; first = false) {
    auto [rctx, rcancel] = base::withTimeout(base::Context(), 60s);
    auto m = (*ws)->read(rctx);
    rcancel();
    if (!m) {
      if (!(*ws)->closeStatus()) ADD_FAILURE() << "read: " << m.error().message();
      break;
    }
    ASSERT_EQ(m->type, base::http::MessageType::binary);
    ASSERT_TRUE(out.feed(m->data)) << out.where();
    largest = std::max(largest, m->data.size());
    // A page that looks away for a moment: output piles up behind the message on the wire.
    if (first) std::this_thread::sleep_for(500ms);
    // Slow but steady: one pause per 64 KiB.
    if (out.bytes() % (64 << 10) < m->data.size()) std::this_thread::sleep_for(200us);
  }
  auto closed = (*ws)->closeStatus();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "session ended");
  EXPECT_TRUE(out.complete()) << out.bytes() << " of " << CountingOutput::sizeUpTo(kLast);
  EXPECT_EQ(out.bytes(), CountingOutput::sizeUpTo(kLast));
  // What waited was joined into messages larger than one read, and none above the limit.
  EXPECT_GT(largest, kReadChunk);
  EXPECT_LE(largest, kPlainMessageBytes);
}

// The plain terminal on a loopback server, running `script` for every connection.
struct PlainServer {
  Handler handler;
  base::http::Server server;
  std::string addr;
  std::thread serving;

  explicit PlainServer(const std::string& script)
      : handler(NewHandler({"/bin/sh", {"-c", script}, "", "tok", {}})),
        server([this](base::http::ResponseWriter& w, base::http::Request& r) {
          handler.ServeHTTP(w, r);
        }) {
    auto l = base::http::Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    addr = l->address();
    serving =
        std::thread([this, l = std::move(*l)]() mutable { (void)server.serve(std::move(l)); });
  }
  ~PlainServer() {
    server.close();
    serving.join();
  }

  std::shared_ptr<base::http::WebSocket> dial() {
    using namespace std::chrono_literals;
    auto [ctx, cancel] = base::withTimeout(base::Context(), 10s);
    auto ws = base::http::dial(ctx, "ws://" + addr + "/ws?token=tok");
    cancel();
    if (!ws) ADD_FAILURE() << ws.error().message();
    return ws ? *ws : nullptr;
  }
};

// Binary output until `want` shows up.
std::string plainOutputUntil(base::http::WebSocket& ws, std::string_view want) {
  using namespace std::chrono_literals;
  std::string out;
  while (out.find(want) == std::string::npos) {
    auto [ctx, cancel] = base::withTimeout(base::Context(), 10s);
    auto m = ws.read(ctx);
    cancel();
    if (!m) {
      ADD_FAILURE() << "no " << want << " in " << base::quote(out) << ": " << m.error().message();
      break;
    }
    out += m->data;
  }
  return out;
}

TEST(PlainTerminal, ShellEchoesKeysAndResizes) {
  using namespace std::chrono_literals;
  PlainServer srv("echo ready; exec sh");
  auto ws = srv.dial();
  ASSERT_TRUE(ws);
  plainOutputUntil(*ws, "ready");
  auto [ctx, cancel] = base::withTimeout(base::Context(), 10s);
  ASSERT_TRUE(ws->writeText(ctx, R"({"cols":100,"rows":30})"));
  ASSERT_TRUE(ws->writeText(ctx, R"({"cols":0,"rows":30})"));
  ASSERT_TRUE(ws->writeBinary(ctx, "stty size; echo answer-$((6*7))\n"));
  cancel();
  std::string out = plainOutputUntil(*ws, "answer-42");
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
}

// Every connection runs its own program, and an idle one holds no thread of the runner's.
TEST(PlainTerminal, IdleConnectionsHoldNoThread) {
  using namespace std::chrono_literals;
  PlainServer srv("exec cat");
  std::vector<std::shared_ptr<base::http::WebSocket>> pages;
  auto typeAndSee = [](base::http::WebSocket& ws, const std::string& key) {
    auto [ctx, cancel] = base::withTimeout(base::Context(), 10s);
    bool sent = static_cast<bool>(ws.writeBinary(ctx, key + "\n"));
    cancel();
    EXPECT_TRUE(sent);
    if (sent) plainOutputUntil(ws, key + "\r\n" + key);
  };
  for (int i = 0; i < 2; ++i) {
    pages.push_back(srv.dial());
    ASSERT_TRUE(pages.back());
    typeAndSee(*pages.back(), "first" + std::to_string(i));
  }
  const size_t base = threadsOfThisProcess();
  // The server's handler pool may grow to one thread a core while handshakes overlap; a thread
  // a connection would pass that by far more than the pool can.
  const size_t pool = std::max<size_t>(std::thread::hardware_concurrency(), 2);
  const size_t kPages = 40 + 2 * pool;
  while (pages.size() < kPages) {
    pages.push_back(srv.dial());
    ASSERT_TRUE(pages.back());
  }
  for (size_t i = 0; i < pages.size(); ++i) typeAndSee(*pages[i], "key" + std::to_string(i));
  EXPECT_TRUE(testsupport::eventually([&] { return threadsOfThisProcess() <= base + pool; }))
      << threadsOfThisProcess() << " threads with " << kPages << " pages, " << base << " with 2";
  EXPECT_EQ(srv.server.connections(), kPages);
  // A page that goes ends its program; the others keep theirs.
  pages.front()->closeNow();
  EXPECT_TRUE(testsupport::eventually([&] { return srv.server.connections() == kPages - 1; }));
  typeAndSee(*pages.back(), "still");
}

// The program's end closes the page with its code, after the last output.
TEST(PlainTerminal, ProgramEndClosesThePage) {
  PlainServer srv("echo last words");
  auto ws = srv.dial();
  ASSERT_TRUE(ws);
  plainOutputUntil(*ws, "last words");
  for (;;) {
    auto m = ws->read(base::Context());
    if (!m) break;
  }
  auto closed = ws->closeStatus();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "session ended");
}

}  // namespace
}  // namespace runner::terminal
