#include "base/http/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/recorder.h"
#include "base/http/testutil.h"
#include "tests/support/eventually.h"

namespace base::http {
namespace {

using testing::Latch;
using testing::RawClient;
using testing::TestServer;
using testing::threadsOfThisProcess;
using testsupport::eventually;

// The body of a chunked answer, "" while it is not complete.
std::string unchunk(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  at += 4;
  std::string body;
  for (;;) {
    size_t nl = answer.find("\r\n", at);
    if (nl == std::string::npos) return "";
    size_t n = std::stoul(answer.substr(at, nl - at), nullptr, 16);
    if (n == 0) return answer.compare(nl, 4, "\r\n\r\n") == 0 ? body : "";
    if (answer.size() < nl + 2 + n + 2) return "";
    body += answer.substr(nl + 2, n);
    at = nl + 2 + n + 2;
  }
}

// Pieces the test adds, followed by every stream from its first piece: what a run's history is
// to the runner's streams. A stream that takes no more keeps its place.
struct Feed {
  std::mutex mu;
  std::vector<std::string> pieces;
  bool over = false;
  std::vector<std::shared_ptr<Stream>> streams;
  std::atomic<int> closed{0};
  std::atomic<int> refused{0};

  void add(std::string p) {
    {
      std::lock_guard lk(mu);
      pieces.push_back(std::move(p));
    }
    wakeAll();
  }
  void finish() {
    {
      std::lock_guard lk(mu);
      over = true;
    }
    wakeAll();
  }
  void wakeAll() {
    std::vector<std::shared_ptr<Stream>> all;
    {
      std::lock_guard lk(mu);
      all = streams;
    }
    for (auto& s : all) s->wake();
  }
  size_t opened() {
    std::lock_guard lk(mu);
    return streams.size();
  }

  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      w.header().set("Content-Type", "text/plain");
      auto s = Stream::open(w, r);
      {
        std::lock_guard lk(mu);
        streams.push_back(s);
      }
      auto pos = std::make_shared<size_t>(0);
      s->start(
          [this, s = s.get(), pos] {
            for (;;) {
              std::string next;
              {
                std::lock_guard lk(mu);
                if (*pos == pieces.size()) {
                  if (over) s->end();
                  return;
                }
                next = pieces[*pos];
              }
              if (!s->write(std::move(next))) {
                ++refused;
                return;
              }
              ++*pos;
            }
          },
          [this] { ++closed; });
      s->handOff();
    };
  }
};

constexpr std::string_view kGet = "GET /s HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(Stream, PiecesGoOutInOrderThenTheEndAndTheClose) {
  Feed feed;
  TestServer srv(feed.handler());
  feed.add("one ");
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(kGet));
  std::string got = c.readUntil([](const std::string& b) { return b.find("one ") != b.npos; });
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n")) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  feed.add("two ");
  feed.add("three");
  feed.finish();
  got = c.readAll();
  EXPECT_EQ(unchunk(got), "one two three") << got;
  EXPECT_TRUE(c.peerClosed());
  EXPECT_TRUE(eventually([&] { return feed.closed == 1 && srv.server().connections() == 0; }));
}

TEST(Stream, AnHttp10AnswerEndsWithTheConnection) {
  Feed feed;
  TestServer srv(feed.handler());
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /s HTTP/1.0\r\n\r\n"));
  feed.add("all ");
  feed.add("of it");
  feed.finish();
  std::string got = c.readAll();
  EXPECT_TRUE(got.ends_with("\r\n\r\nall of it")) << got;
  EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
  EXPECT_TRUE(c.peerClosed());
}

TEST(Stream, WaitingStreamsHoldNoThreadAndEachGetsEveryPiece) {
  Feed feed;
  TestServer srv(feed.handler());
  feed.add("first ");
  std::vector<std::unique_ptr<RawClient>> clients;
  auto connect = [&] {
    clients.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(clients.back()->send(kGet));
    clients.back()->readUntil([](const std::string& b) { return b.find("first ") != b.npos; });
  };
  for (int i = 0; i < 2; ++i) connect();
  const size_t base = threadsOfThisProcess();
  // The handler pool may grow to a thread a core while requests overlap; a thread a stream
  // would pass that by far.
  const size_t pool = std::max<size_t>(std::thread::hardware_concurrency(), 2);
  constexpr size_t kStreams = 400;
  while (clients.size() < kStreams) connect();
  EXPECT_EQ(feed.opened(), kStreams);
  EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= base + pool; }))
      << threadsOfThisProcess() << " threads with " << kStreams << " streams, " << base
      << " with 2";
  EXPECT_EQ(srv.server().connections(), kStreams);
  feed.add("second");
  feed.finish();
  for (auto& c : clients) EXPECT_EQ(unchunk(c->readAll()), "first second");
  EXPECT_TRUE(eventually([&] { return srv.server().connections() == 0; }));
  EXPECT_EQ(feed.closed, static_cast<int>(kStreams));
}

TEST(Stream, AClientThatLeavesClosesItsStream) {
  Feed feed;
  TestServer srv(feed.handler());
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(kGet));
  c.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != b.npos; });
  ASSERT_TRUE(eventually([&] { return feed.opened() == 1; }));
  c.close();
  EXPECT_TRUE(eventually([&] { return feed.closed == 1 && srv.server().connections() == 0; }));
  // Nothing holds it once it closed but the feed's own list.
  std::weak_ptr<Stream> weak;
  {
    std::lock_guard lk(feed.mu);
    weak = feed.streams.front();
    feed.streams.clear();
  }
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(Stream, AClientThatDoesNotReadIsRefusedNotWaitedForAndLosesNothing) {
  Feed feed;
  TestServer srv(feed.handler());
  // Numbered pieces, so that a lost, doubled or reordered one shows.
  constexpr int kPieces = 256;
  std::string want;
  for (int i = 0; i < kPieces; ++i) {
    std::string p = std::to_string(i) + ":" + std::string(64 * 1024, 'a' + i % 26) + "\n";
    want += p;
    feed.add(p);
  }
  RawClient idle(srv.port());
  ASSERT_TRUE(idle.send(kGet));
  // The idle client's stream fills its queue and stops taking; the feed is not held up.
  EXPECT_TRUE(eventually([&] { return feed.refused > 0; }));
  RawClient other(srv.port());
  ASSERT_TRUE(other.send(kGet));
  feed.finish();
  std::string got =
      other.readUntil([](const std::string& b) { return b.ends_with("\r\n0\r\n\r\n"); }, 30000);
  EXPECT_EQ(unchunk(got), want);
  // Read at last, the idle client gets everything too.
  got = idle.readUntil([](const std::string& b) { return b.ends_with("\r\n0\r\n\r\n"); }, 30000);
  EXPECT_EQ(unchunk(got), want);
}

TEST(Stream, AClientThatTakesNothingForTheWriteTimeOutIsClosed) {
  Feed feed;
  ServerOptions o;
  o.writeTimeout = std::chrono::milliseconds(300);
  TestServer srv(feed.handler(), o);
  for (int i = 0; i < 256; ++i) feed.add(std::string(64 * 1024, 'z'));
  RawClient idle(srv.port());
  ASSERT_TRUE(idle.send(kGet));
  EXPECT_TRUE(eventually([&] { return feed.closed == 1 && srv.server().connections() == 0; }));
}

TEST(Stream, TheServerClosingClosesItsStreams) {
  Feed feed;
  auto srv = std::make_unique<TestServer>(feed.handler());
  RawClient c(srv->port());
  ASSERT_TRUE(c.send(kGet));
  c.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != b.npos; });
  ASSERT_TRUE(eventually([&] { return feed.opened() == 1; }));
  srv.reset();
  EXPECT_EQ(feed.closed, 1);
  c.readAll();
  EXPECT_TRUE(c.peerClosed());
}

TEST(Stream, OverARecorderTheHandlerWaitsForTheEnd) {
  Feed feed;
  feed.add("a");
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feed.add("b");
    feed.finish();
  });
  ResponseRecorder w;
  Request r("GET", "/s");
  feed.handler()(w, r);
  later.join();
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain");
  EXPECT_EQ(w.body(), "ab");
  EXPECT_EQ(feed.closed, 1);
}

TEST(Stream, OverARecorderTheRequestsEndClosesIt) {
  Feed feed;
  SharedRecorder w;
  Request r("GET", "/s");
  auto [ctx, cancel] = withCancel(Context());
  r.setContext(ctx);
  std::thread leave([&w, cancel = cancel] {
    EXPECT_TRUE(w.waitFor("only"));
    cancel();
  });
  feed.add("only");
  feed.handler()(w, r);
  leave.join();
  EXPECT_EQ(w.body(), "only");
  EXPECT_EQ(feed.closed, 1);
}

}  // namespace
}  // namespace base::http
