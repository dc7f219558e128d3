#include "base/http/websocket.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <set>

#include "base/http/mux.h"
#include "base/http/testutil.h"
#include "tests/support/eventually.h"

namespace base::http {
namespace {

using testing::Latch;
using testing::TestServer;
using testing::within;
using namespace std::chrono_literals;

// Echoes every message back with its type until the peer closes; then records its close.
struct EchoServer {
  std::mutex mu;
  std::string origin, auth, protocol;
  std::optional<CloseStatus> peerClose;
  Latch closed;
  AcceptOptions opts;
  std::unique_ptr<TestServer> ts;

  EchoServer() {
    opts.subprotocols = {"fh.v2", "fh.v1"};
    ts = std::make_unique<TestServer>([this](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lk(mu);
        origin = r.header("Origin");
        auth = r.header("Authorization");
      }
      if (r.path() == "/refuse") {
        error(w, "origin not allowed", 403);
        return;
      }
      auto ws = accept(w, r, opts);
      if (!ws) return;
      {
        std::lock_guard lk(mu);
        protocol = (*ws)->subprotocol();
      }
      for (;;) {
        auto m = (*ws)->read(r.context());
        if (!m) {
          std::lock_guard lk(mu);
          peerClose = (*ws)->closeStatus();
          break;
        }
        if (m->data == "close-me") {
          (void)(*ws)->close(4001, "asked to");
          break;
        }
        if (!(*ws)->write(within(5s), m->type, m->data)) break;
      }
      closed.open();
    });
  }
};

TEST(WebSocket, EchoWithSeveralConcurrentWriters) {
  EchoServer srv;
  DialOptions d;
  d.headers = {{"Origin", "http://localhost:5173"}, {"Authorization", "Bearer t0k"}};
  d.subprotocols = {"fh.v1", "fh.v2"};
  auto ws = dial(Context(), srv.ts->wsUrl("/ws"), d);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ((*ws)->subprotocol(), "fh.v2");  // the server's preference wins
  {
    std::lock_guard lk(srv.mu);
    EXPECT_EQ(srv.origin, "http://localhost:5173");
    EXPECT_EQ(srv.auth, "Bearer t0k");
  }

  constexpr int kWriters = 8, kEach = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string payload =
            fmt::format("{}:{}:{}", t, i, std::string(static_cast<size_t>(i * 7 % 3000), 'z'));
        auto type = i % 2 ? MessageType::binary : MessageType::text;
        ASSERT_TRUE((*ws)->write(within(10s), type, payload));
      }
    });
  }
  std::set<std::string> seen;
  std::vector<int> nextPerWriter(kWriters, 0);
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto m = (*ws)->read(within(10s));
    ASSERT_TRUE(m) << m.error().message();
    int t = std::stoi(m->data);
    int i = std::stoi(m->data.substr(m->data.find(':') + 1));
    // Messages of one writer keep their order and are never torn.
    EXPECT_EQ(i, nextPerWriter[t]++);
    EXPECT_EQ(m->type, i % 2 ? MessageType::binary : MessageType::text);
    EXPECT_EQ(m->data.size(),
              fmt::format("{}:{}:", t, i).size() + static_cast<size_t>(i * 7 % 3000));
  }
  for (auto& w : writers) w.join();

  auto closed = (*ws)->close(close_code::kNormal, "bye");
  ASSERT_TRUE(closed) << closed.error().message();
  ASSERT_TRUE(srv.closed.wait());
  std::lock_guard lk(srv.mu);
  ASSERT_TRUE(srv.peerClose);
  EXPECT_EQ(srv.peerClose->code, 1000);
  EXPECT_EQ(srv.peerClose->reason, "bye");
}

TEST(WebSocket, ReadReturnsThePeersCloseCodeAndReason) {
  EchoServer srv;
  auto ws = dial(Context(), srv.ts->wsUrl("/ws"));
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ((*ws)->subprotocol(), "");
  ASSERT_TRUE((*ws)->writeText(within(5s), "close-me"));
  auto m = (*ws)->read(within(5s));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(kWebSocketClosed)) << m.error().message();
  ASSERT_TRUE((*ws)->closeStatus());
  EXPECT_EQ((*ws)->closeStatus()->code, 4001);
  EXPECT_EQ((*ws)->closeStatus()->reason, "asked to");
  // Writes after the close fail cleanly.
  EXPECT_FALSE((*ws)->writeText(within(1s), "late"));
}

TEST(WebSocket, ReadEachHandsMessagesOnUntilOneIsDeclined) {
  // The handler takes every message on the I/O thread and declines "stop", which comes back
  // to it with what the taker left of it; then it reads on.
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    std::string taken;
    auto take = [&taken](Message& m) {
      if (m.data.starts_with("stop")) {
        m.data.erase(0, 4);
        return false;
      }
      taken += m.data + ",";
      return true;
    };
    for (;;) {
      auto m = (*ws)->readEach(r.context(), take);
      if (!m) break;
      if (!(*ws)->writeText(within(5s), taken + "|" + m->data)) break;
      taken.clear();
    }
  });
  auto ws = dial(Context(), ts.wsUrl("/ws"));
  ASSERT_TRUE(ws) << ws.error().message();
  for (const char* m : {"a", "b", "stop-1", "c", "stop-2"}) {
    ASSERT_TRUE((*ws)->writeText(within(5s), m));
  }
  auto first = (*ws)->read(within(5s));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->data, "a,b,|-1");
  auto second = (*ws)->read(within(5s));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->data, "c,|-2");
  (void)(*ws)->close(1000, "done");
}

TEST(WebSocket, PingIsAnsweredWhileReading) {
  EchoServer srv;
  auto ws = dial(Context(), srv.ts->wsUrl("/ws"));
  ASSERT_TRUE(ws);
  std::thread reader([&] {
    for (;;) {
      if (!(*ws)->read(within(10s))) break;
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*ws)->ping(within(5s)));
  (*ws)->closeNow();
  reader.join();
  EXPECT_FALSE((*ws)->ping(within(1s)));
}

TEST(WebSocket, KeepAliveReportsPongsAndTheirAbsence) {
  EchoServer srv;
  {
    std::mutex mu;
    std::vector<bool> seen;
    Latch three;
    auto ws = dial(Context(), srv.ts->wsUrl("/ws"));
    ASSERT_TRUE(ws);
    std::thread reader([&] {
      while ((*ws)->read(within(10s))) {
      }
    });
    (*ws)->keepAlive(10ms, 5s, [&](bool answered) {
      std::lock_guard lk(mu);
      seen.push_back(answered);
      if (seen.size() == 3) three.open();
    });
    EXPECT_TRUE(three.wait());
    (*ws)->closeNow();
    reader.join();
    std::lock_guard lk(mu);
    for (bool answered : seen) EXPECT_TRUE(answered);
  }
  // Nobody reads here, so no pong is ever seen: one report, then no more pings. The state the
  // callback touches is made before the connection, so it outlives every call.
  std::atomic<int> answered{0}, missed{0};
  Latch gone;
  auto ws = dial(Context(), srv.ts->wsUrl("/ws"));
  ASSERT_TRUE(ws);
  (*ws)->keepAlive(10ms, 100ms, [&](bool ok) {
    ++(ok ? answered : missed);
    gone.open();
  });
  ASSERT_TRUE(gone.wait());
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(missed.load(), 1);
  EXPECT_EQ((*ws)->queuedMessages(), 0u);
}

TEST(WebSocket, CloseSoonSendsTheCloseWithoutWaiting) {
  EchoServer srv;
  auto ws = dial(Context(), srv.ts->wsUrl("/ws"));
  ASSERT_TRUE(ws);
  (*ws)->closeSoon(4002, "later");
  auto m = (*ws)->read(within(10s));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(kWebSocketClosed)) << m.error().message();
  ASSERT_TRUE(srv.closed.wait());
  std::lock_guard lk(srv.mu);
  ASSERT_TRUE(srv.peerClose);
  EXPECT_EQ(srv.peerClose->code, 4002);
  EXPECT_EQ(srv.peerClose->reason, "later");
}

TEST(WebSocket, MessagesOverTheReadLimitCloseWith1009) {
  Latch done;
  std::atomic<bool> tooBig{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    AcceptOptions o;
    o.ws.readLimit = 1024;
    auto ws = accept(w, r, o);
    if (!ws) return;
    auto m = (*ws)->read(r.context());
    tooBig = !m && m.error().is(kWebSocketTooBig);
    done.open();
  });
  auto ws = dial(Context(), ts.wsUrl("/"));
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->writeBinary(within(5s), std::string(4096, 'x')));
  auto m = (*ws)->read(within(5s));
  ASSERT_FALSE(m);
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(tooBig.load());
  if ((*ws)->closeStatus()) {
    EXPECT_EQ((*ws)->closeStatus()->code, 1009);
  }
}

TEST(WebSocket, RefusedUpgradeReportsTheAnswer) {
  EchoServer srv;
  HandshakeResponse refused;
  auto ws = dial(Context(), srv.ts->wsUrl("/refuse"), {}, &refused);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is(kWebSocketHandshake));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "origin not allowed\n");
}

TEST(WebSocket, PlainRequestToAWebSocketHandlerGets426) {
  EchoServer srv;
  testing::RawClient rc(srv.ts->port());
  ASSERT_TRUE(rc.send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(rc.readAll(3000).starts_with("HTTP/1.1 426 "));
}

TEST(WebSocket, DialTimesOutAndHonoursTheContext) {
  // A listener that never answers the upgrade.
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  DialOptions d;
  d.connectTimeout = 300ms;
  auto ws = dial(Context(), "ws://" + l->address() + "/", d);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is(kTimeout)) << ws.error().message();

  // Cancelled once connected, while the handshake waits for an answer.
  auto silent = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(silent);
  auto [ctx, cancel] = withCancel(Context());
  std::thread canceller([&, fd = silent->fd()] {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10000);
    cancel();
  });
  auto ws2 = dial(ctx, "ws://" + silent->address() + "/");
  canceller.join();
  ASSERT_FALSE(ws2);
  EXPECT_TRUE(ws2.error().is(kCanceled)) << ws2.error().message();

  auto bad = dial(Context(), "ftp://127.0.0.1/");
  EXPECT_FALSE(bad);
}

// The server writes to a client that never reads. A bounded queue turns that into a disconnect
// instead of a writer that blocks for ever.
TEST(WebSocket, SlowReaderIsDisconnected) {
  Latch sendDone, writeDone;
  std::atomic<int> queued{0};
  std::atomic<bool> queueFull{false}, writeTimedOut{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    AcceptOptions o;
    o.ws.maxQueuedMessages = 64;
    auto ws = accept(w, r, o);
    if (!ws) return;
    std::string chunk(64 * 1024, 'o');
    if (r.path() == "/send") {
      for (int i = 0; i < 100000; ++i) {
        auto s = (*ws)->send(MessageType::binary, chunk);
        if (!s) {
          queueFull = s.error().is(kWebSocketQueueFull);
          break;
        }
        ++queued;
      }
      sendDone.open();
    } else {
      for (int i = 0; i < 100000; ++i) {
        auto s = (*ws)->write(within(300ms), MessageType::binary, chunk);
        if (!s) {
          writeTimedOut = s.error().is(kDeadlineExceeded);
          break;
        }
      }
      writeDone.open();
    }
  });
  for (std::string path : {"/send", "/write"}) {
    auto ws = dial(Context(), ts.wsUrl(path));
    ASSERT_TRUE(ws);
    // Never read; wait for the server to give up on us.
    ASSERT_TRUE((path == "/send" ? sendDone : writeDone).wait(20000)) << path;
    auto m = (*ws)->read(within(10s));
    while (m) m = (*ws)->read(within(10s));
    EXPECT_FALSE(m);
  }
  EXPECT_TRUE(queueFull.load());
  EXPECT_GE(queued.load(), 64);
  EXPECT_TRUE(writeTimedOut.load());
}

// A client frame as a browser sends it: final, masked (text unless told).
std::string maskedFrame(std::string_view payload, int opcode = 0x1) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// Frames sent in the same packet as the upgrade request reach the first read.
TEST(WebSocket, AcceptKeepsBytesThatCameWithTheUpgrade) {
  std::mutex mu;
  std::vector<std::string> got;
  Latch done[2];
  std::atomic<int> round{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    for (int i = 0; i < 2; ++i) {
      auto m = (*ws)->read(within(5s));
      if (!m) break;
      std::lock_guard lk(mu);
      got.push_back(m->data);
    }
    done[round.load()].open();
  });
  // Small, and larger than the WebSocket layer's own read buffer.
  for (size_t size : {size_t{5}, size_t{6000}}) {
    std::string first(size, 'f'), second = "second";
    testing::RawClient rc(ts.port());
    ASSERT_TRUE(
        rc.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
                maskedFrame(first) + maskedFrame(second)));
    EXPECT_TRUE(rc.readUntil([](const std::string& b) {
                    return b.find("\r\n\r\n") != std::string::npos;
                  }).starts_with("HTTP/1.1 101 "));
    ASSERT_TRUE(done[round.load()].wait());
    std::lock_guard lk(mu);
    EXPECT_EQ(got, (std::vector<std::string>{first, second})) << size;
    got.clear();
    ++round;
  }
}

// One frame the server sent, as the client sees it on the wire.
struct WireFrame {
  int opcode = 0;
  std::string_view payload;
};

// The complete frames at the front of `wire`; sets `bad` when one is not as a server must send
// it (final, unmasked).
std::vector<WireFrame> serverFrames(std::string_view wire, bool& bad) {
  std::vector<WireFrame> out;
  for (;;) {
    if (wire.size() < 2) return out;
    auto b0 = static_cast<unsigned char>(wire[0]), b1 = static_cast<unsigned char>(wire[1]);
    if ((b0 & 0x80) == 0 || (b1 & 0x80) != 0) bad = true;
    size_t len = b1 & 0x7f, head = 2;
    if (len >= 126) {
      head = len == 126 ? 4 : 10;
      if (wire.size() < head) return out;
      len = 0;
      for (size_t i = 2; i < head; ++i) len = len << 8 | static_cast<unsigned char>(wire[i]);
    }
    if (wire.size() < head + len) return out;
    out.push_back({b0 & 0x0f, wire.substr(head, len)});
    wire.remove_prefix(head + len);
  }
}

// The server's messages fill its socket while the peer pings and does not read yet: each pong
// and each message still leaves as whole frames, the messages in their order, with every byte.
TEST(WebSocket, MessagesAndPongsStayWholeFramesWhileTheSocketIsFull) {
  // Sizes across the three length forms, and past what one write takes.
  const std::vector<size_t> sizes = {0, 1, 125, 126, 65535, 65536, size_t{3} << 20};
  constexpr int kRounds = 8, kPings = 20;
  auto body = [&](int i) {
    return std::string(sizes[static_cast<size_t>(i) % sizes.size()],
                       static_cast<char>('a' + i % 26));
  };
  Latch queued;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    for (int i = 0; i < kRounds * static_cast<int>(sizes.size()); ++i) {
      if (!(*ws)->send(i % 2 ? MessageType::binary : MessageType::text, body(i))) break;
    }
    queued.open();
    // Reading answers the pings.
    while ((*ws)->read(within(30s))) {
    }
  });
  testing::RawClient rc(ts.port());
  ASSERT_TRUE(
      rc.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string wire =
      rc.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
  ASSERT_TRUE(wire.starts_with("HTTP/1.1 101 ")) << wire;
  size_t start = wire.find("\r\n\r\n") + 4;
  ASSERT_TRUE(queued.wait(30000));
  for (int p = 0; p < kPings; ++p) ASSERT_TRUE(rc.send(maskedFrame(fmt::format("p{}", p), 0x9)));

  const size_t messages = kRounds * sizes.size();
  bool bad = false;
  wire = rc.readUntil(
      [&](const std::string& b) {
        return serverFrames(std::string_view(b).substr(start), bad).size() >= messages + kPings;
      },
      60000);
  auto frames = serverFrames(std::string_view(wire).substr(start), bad);
  EXPECT_FALSE(bad);
  ASSERT_EQ(frames.size(), messages + kPings);
  int next = 0, pongs = 0;
  for (auto& f : frames) {
    if (f.opcode == 0xA) {
      EXPECT_EQ(f.payload, fmt::format("p{}", pongs++));
      continue;
    }
    ASSERT_EQ(f.opcode, next % 2 ? 0x2 : 0x1) << next;
    // Not printed on failure: some are megabytes.
    ASSERT_TRUE(f.payload == body(next)) << next << ": " << f.payload.size() << " bytes";
    ++next;
  }
  EXPECT_EQ(pongs, kPings);
  EXPECT_EQ(next, static_cast<int>(messages));
}

// Many senders race a peer that does not read: exactly one learns the queue was full; every
// message accepted before it stays accepted.
TEST(WebSocket, QueueFullIsReportedToTheSenderThatFoundItFull) {
  std::atomic<int> full{0}, queued{0}, broken{0};
  Latch done;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    AcceptOptions o;
    o.ws.maxQueuedMessages = 64;
    auto ws = accept(w, r, o);
    if (!ws) return;
    std::string chunk(64 * 1024, 'q');
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&] {
        for (;;) {
          auto s = (*ws)->send(MessageType::binary, chunk);
          if (s) {
            ++queued;
            continue;
          }
          (s.error().is(kWebSocketQueueFull) ? full : broken)++;
          break;
        }
      });
    }
    for (auto& s : senders) s.join();
    done.open();
  });
  auto ws = dial(Context(), ts.wsUrl("/"));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(done.wait(20000));
  EXPECT_EQ(full.load(), 1);
  EXPECT_EQ(broken.load(), 7);
  EXPECT_GE(queued.load(), 64);
}

// Serves one connection from the I/O threads alone: echoes what it takes, answers a declined
// "stop" with what was left of it, and closes once the peer has gone.
struct AsyncEcho : std::enable_shared_from_this<AsyncEcho> {
  std::shared_ptr<WebSocket> ws;
  void read() {
    auto self = shared_from_this();
    ws->readAsync(
        [self](Message& m) {
          if (m.data.starts_with("stop")) {
            m.data.erase(0, 4);
            return false;
          }
          return static_cast<bool>(self->ws->send(m.type, "echo:" + m.data));
        },
        [self](Result<Message> m) {
          if (!m) return self->ws->closeNow();
          if (!self->ws->send(MessageType::text, "left:" + m->data)) return;
          self->read();
        });
  }
};

TEST(WebSocket, ReadAsyncServesTheConnectionAfterItsHandlerReturned) {
  std::atomic<int> returned{0};
  auto ts = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    auto echo = std::make_shared<AsyncEcho>();
    echo->ws = *ws;
    echo->read();
    ++returned;
  });
  auto a = dial(Context(), ts->wsUrl("/"));
  ASSERT_TRUE(a) << a.error().message();
  for (const char* m : {"x", "stop-1", "y"}) ASSERT_TRUE((*a)->writeText(within(5s), m));
  for (const char* want : {"echo:x", "left:-1", "echo:y"}) {
    auto m = (*a)->read(within(5s));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->data, want);
  }
  EXPECT_EQ(returned.load(), 1);
  // Counted while open, forgotten once the peer has closed.
  auto b = dial(Context(), ts->wsUrl("/"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(testsupport::eventually([&] { return ts->server().connections() == 2; }));
  (*b)->closeNow();
  EXPECT_TRUE(testsupport::eventually([&] { return ts->server().connections() == 1; }));
  // Closing the server ends what no handler holds any more.
  ts->server().close();
  auto m = (*a)->read(within(10s));
  EXPECT_FALSE(m);
  EXPECT_FALSE(m.error().is(kTimeout)) << m.error().message();
  ts.reset();
}

TEST(WebSocket, ServerCloseEndsUpgradedConnections) {
  Latch accepted, ended;
  auto ts = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    accepted.open();
    auto m = (*ws)->read(r.context());
    if (!m) ended.open();
  });
  auto ws = dial(Context(), ts->wsUrl("/"));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(accepted.wait());
  // Shutdown does not wait for upgraded connections.
  ASSERT_TRUE(ts->server().shutdown(within(5s)));
  ts.reset();
  EXPECT_TRUE(ended.wait());
}

}  // namespace
}  // namespace base::http
