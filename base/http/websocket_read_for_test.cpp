// Timed reads: a read that runs out of time reports it and leaves the connection and any partly
// received message as they were.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/http/testutil.h"
#include "base/http/websocket.h"

namespace base::http {
namespace {

using testing::Latch;
using testing::TestServer;
using testing::within;
using namespace std::chrono_literals;

// A final, masked client frame of the given opcode.
std::string clientFrame(uint8_t opcode, std::string_view payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {0x0a, 0x1b, 0x2c, 0x3d};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

bool upgraded(testing::RawClient& rc) {
  return rc.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })
      .starts_with("HTTP/1.1 101 ");
}

TEST(WebSocketReadFor, AMessageCutInTwoSurvivesTheTimeOuts) {
  const std::string payload = "hello " + std::string(300, 'p') + " world";
  // Cut inside the frame head and inside the payload.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{40}}) {
    SCOPED_TRACE(cut);
    Latch timedOut, done;
    std::atomic<bool> sawTimeout{false};
    std::string got;
    TestServer ts([&](ResponseWriter& w, Request& r) {
      auto ws = accept(w, r);
      if (!ws) return;
      // The first half may come before or during these reads; the message is never whole.
      for (int i = 0; i < 3; ++i) {
        auto m = (*ws)->readFor(20ms);
        if (m) break;
        sawTimeout = m.error().is(kTimeout);
        if (!sawTimeout) break;
      }
      timedOut.open();
      auto m = (*ws)->readFor(5s);
      if (m) got = m->data;
      done.open();
    });
    testing::RawClient rc(ts.port());
    std::string frame = clientFrame(0x1, payload);
    ASSERT_TRUE(rc.send(std::string(kUpgrade) + frame.substr(0, cut)));
    ASSERT_TRUE(upgraded(rc));
    ASSERT_TRUE(timedOut.wait());
    EXPECT_TRUE(sawTimeout.load());
    ASSERT_TRUE(rc.send(frame.substr(cut)));
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(got, payload);
  }
}

TEST(WebSocketReadFor, TimedOutReadIsTakenUpByAPlainReadAndWritesGoOn) {
  Latch sent;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    auto first = (*ws)->read(within(5s));
    if (!first) return;
    (void)(*ws)->writeBinary(within(5s), std::string("\x00\xff", 2));
    sent.open();
    (void)(*ws)->read(within(5s));
  });
  auto ws = dial(Context(), ts.wsUrl("/"));
  ASSERT_TRUE(ws) << ws.error().message();
  auto quiet = (*ws)->readFor(10ms);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().is(kTimeout)) << quiet.error().message();
  EXPECT_NE(quiet.error().message().find("timed out"), std::string::npos);
  // The connection is still whole: a write gets through and the answer arrives.
  ASSERT_TRUE((*ws)->writeText(within(5s), "go"));
  ASSERT_TRUE(sent.wait());
  auto m = (*ws)->read(within(5s));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, MessageType::binary);
  EXPECT_EQ(m->data, std::string("\x00\xff", 2));
  // A close handshake started while a timed-out read is under way is answered through it.
  ASSERT_FALSE((*ws)->readFor(5ms));
  auto closed = (*ws)->close(close_code::kNormal, "");
  EXPECT_TRUE(closed) << closed.error().message();
}

TEST(WebSocketReadFor, AWakeEndsTheWaitAndTheMessageComesAfter) {
  Latch woken;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    if (!woken.wait()) return;
    (void)(*ws)->writeText(within(5s), "late");
    (void)(*ws)->read(within(5s));
  });
  auto ws = dial(Context(), ts.wsUrl("/"));
  ASSERT_TRUE(ws) << ws.error().message();
  auto [wake, cancel] = withCancel(Context());
  std::thread waker([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // An hour's limit: only the wake can end this wait.
  auto quiet = (*ws)->readFor(std::chrono::hours(1), wake);
  waker.join();
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().is(kTimeout)) << quiet.error().message();
  // An ended wake gives up at once, and a wait without one takes up the message.
  EXPECT_FALSE((*ws)->readFor(std::chrono::hours(1), wake));
  woken.open();
  auto m = (*ws)->readFor(5s);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "late");
  (void)(*ws)->close(close_code::kNormal, "");
}

TEST(WebSocketReadFor, ThePeersCloseAndAResetAreNotTimeOuts) {
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    if (r.path() == "/close") {
      (void)(*ws)->close(close_code::kGoingAway, "bye");
    } else {
      (*ws)->closeNow();
    }
  });
  auto ws = dial(Context(), ts.wsUrl("/close"));
  ASSERT_TRUE(ws);
  Result<Message> m = fail(Error(kTimeout));
  for (int i = 0; i < 500 && !m && m.error().is(kTimeout); ++i) m = (*ws)->readFor(10ms);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(kWebSocketClosed)) << m.error().message();
  ASSERT_TRUE((*ws)->closeStatus());
  EXPECT_EQ((*ws)->closeStatus()->code, 1001);

  auto reset = dial(Context(), ts.wsUrl("/reset"));
  ASSERT_TRUE(reset);
  m = fail(Error(kTimeout));
  for (int i = 0; i < 500 && !m && m.error().is(kTimeout); ++i) m = (*reset)->readFor(10ms);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(kWebSocketBroken)) << m.error().message();
}

}  // namespace
}  // namespace base::http
