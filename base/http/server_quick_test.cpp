// Quick requests: served on the I/O thread that read them, answered as the handler threads
// answer, never waiting there on a client, and moved to a handler thread when they ask.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/http/testutil.h"

namespace base::http {
namespace {

using testing::RawClient;
using testing::TestServer;

// The same handlers, once as quick routes and once not.
struct Routes {
  Mux mux;
  std::atomic<int> offloads{0};
  std::atomic<int> runs{0};
  std::mutex mu;
  std::set<std::thread::id> quickThreads;

  explicit Routes(bool quick, size_t bigBytes = 0) {
    std::vector<std::string> q;
    if (quick) q = {"GET", "HEAD"};
    mux.handle(
        "/small",
        [this](ResponseWriter& w, Request& r) {
          {
            std::lock_guard lk(mu);
            quickThreads.insert(std::this_thread::get_id());
          }
          w.header().set("Content-Type", "application/json");
          std::string body = R"({"path":")" + r.path() + R"(","body":")";
          if (auto b = r.readBody()) body += *b;
          (void)w.write(body + "\"}");
        },
        q);
    mux.handle(
        "/big",
        [bigBytes](ResponseWriter& w, Request&) {
          std::string chunk(64 * 1024, 'x');
          for (size_t sent = 0; sent < bigBytes; sent += chunk.size()) {
            chunk[0] = static_cast<char>('a' + (sent / chunk.size()) % 26);
            (void)w.write(chunk);
          }
        },
        q);
    // Blocks only where it may: the first run, on the I/O thread, asks to move.
    mux.handle(
        "/moves",
        [this](ResponseWriter& w, Request&) {
          ++runs;
          if (w.offload()) {
            ++offloads;
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          w.writeHeader(201);
          (void)w.write("moved");
        },
        q);
  }
  ServerOptions options(Duration writeTimeout = std::chrono::seconds(60)) {
    ServerOptions o;
    o.writeTimeout = writeTimeout;
    o.quick = [this](std::string_view m, std::string_view t) { return mux.quick(m, t); };
    return o;
  }
};

// A client receive buffer of fixed size, so the kernel cannot take a whole large answer in for
// a client that does not read.
bool fixedWindow(RawClient& c) {
  int window = 256 * 1024;
  return ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window) == 0;
}

// Status line, headers but Date, and body: what must not differ between the two paths.
std::string withoutDate(std::string r) {
  size_t d = r.find("\r\nDate: ");
  if (d != std::string::npos) r.erase(d, r.find("\r\n", d + 2) - d);
  return r;
}

TEST(ServerQuick, AnswersAsTheHandlerThreadsDo) {
  Routes quick(true), slow(false);
  TestServer q(quick.mux.handler(), quick.options());
  TestServer s(slow.mux.handler(), slow.options());
  const std::vector<std::string> requests = {
      "GET /small HTTP/1.1\r\nHost: x\r\n\r\n",
      "HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /small?a=1 HTTP/1.1\r\nHost: x\r\n\r\n",
      // A body goes to a handler thread even on a quick route, and is read whole.
      "GET /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
      "GET /small HTTP/1.0\r\n\r\n",
      "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      // Not clean: redirected as before.
      "GET /a/../small HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /moves HTTP/1.1\r\nHost: x\r\n\r\n",
      // Refused heads are answered from a handler thread.
      "GET /small HTTP/1.1\r\n\r\n",
  };
  for (const auto& req : requests) {
    RawClient a(q.port()), b(s.port());
    ASSERT_TRUE(a.send(req) && b.send(req));
    auto answer = [&](RawClient& c) {
      // A HEAD answer names a length it does not send.
      if (!req.starts_with("HEAD")) return c.readResponse();
      return c.readUntil([](const std::string& b) { return b.ends_with("\r\n\r\n"); });
    };
    EXPECT_EQ(withoutDate(answer(a)), withoutDate(answer(b))) << req;
  }
  EXPECT_EQ(quick.offloads.load(), 1);
  EXPECT_EQ(quick.runs.load(), 2);
  EXPECT_EQ(slow.offloads.load(), 0);
}

// The fields of a request and of its answer are kept from one request to the next for their room
// only: nothing of them reaches the next request on the connection, on either path.
TEST(ServerQuick, NoFieldOfOneRequestOrAnswerReachesTheNext) {
  for (bool quick : {true, false}) {
    Mux mux;
    std::vector<std::string> q;
    if (quick) q = {"GET"};
    mux.handle(
        "/fields",
        [](ResponseWriter& w, Request& r) {
          std::string seen;
          for (const auto& [k, v] : r.headers()) {
            if (k != "Host") seen += k + "=" + v + ";";
          }
          if (auto mark = r.headers().find("X-Mark")) {
            w.header().set("X-Answer-" + std::string(*mark), std::string(60, 'v'));
          }
          (void)w.write(seen);
        },
        q);
    ServerOptions o;
    if (quick) o.quick = [&mux](std::string_view m, std::string_view t) { return mux.quick(m, t); };
    TestServer srv(mux.handler(), o);
    RawClient c(srv.port());
    const std::string longValue(200, 'x');
    ASSERT_TRUE(c.send("GET /fields HTTP/1.1\r\nHost: x\r\nX-Mark: one\r\nX-Long: " + longValue +
                       "\r\n\r\n"));
    std::string first = c.readResponse();
    EXPECT_NE(first.find("X-Answer-one: "), std::string::npos) << quick << first;
    EXPECT_TRUE(first.ends_with("X-Mark=one;X-Long=" + longValue + ";")) << quick << first;

    ASSERT_TRUE(c.send("GET /fields HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string second = c.readResponse();
    EXPECT_EQ(second.find("X-Answer-"), std::string::npos) << quick << second;
    EXPECT_TRUE(second.ends_with("\r\n\r\n")) << quick << second;

    ASSERT_TRUE(c.send("GET /fields HTTP/1.1\r\nHost: x\r\nX-Mark: two\r\n\r\n"));
    std::string third = c.readResponse();
    EXPECT_NE(third.find("X-Answer-two: "), std::string::npos) << quick << third;
    EXPECT_EQ(third.find("X-Answer-one"), std::string::npos) << quick << third;
    EXPECT_TRUE(third.ends_with("\r\n\r\nX-Mark=two;")) << quick << third;
  }
}

TEST(ServerQuick, KeepsTheConnectionAndAnswersPipelinedRequestsInOrder) {
  Routes r(true);
  TestServer srv(r.mux.handler(), r.options());
  RawClient c(srv.port());
  std::string all;
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    // Quick and handler-thread requests mixed on one connection.
    all += i % 10 == 9 ? "GET /moves HTTP/1.1\r\nHost: x\r\n\r\n"
                       : "GET /small?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  ASSERT_TRUE(c.send(all));
  for (int i = 0; i < kRequests; ++i) {
    std::string resp = c.readResponse();
    if (i % 10 == 9) {
      EXPECT_TRUE(resp.starts_with("HTTP/1.1 201 Created\r\n")) << i << ": " << resp;
      EXPECT_TRUE(resp.ends_with("moved")) << i;
    } else {
      EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << resp;
      EXPECT_TRUE(resp.ends_with(R"({"path":"/small","body":""})")) << i << ": " << resp;
    }
  }
  EXPECT_FALSE(c.peerClosed());
  // Quick requests never ran on a handler thread: all came from the few I/O threads.
  std::lock_guard lk(r.mu);
  EXPECT_LE(r.quickThreads.size(), 4u);
}

TEST(ServerQuick, AClientThatStopsReadingStallsNothingAndGetsEveryByteLater) {
  // Past what the socket buffers of both ends hold with the client's window fixed.
  constexpr size_t kBig = 16u << 20;
  Routes r(true, kBig);
  TestServer srv(r.mux.handler(), r.options());
  RawClient stalled(srv.port());
  ASSERT_TRUE(fixedWindow(stalled));
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // While it reads nothing, every I/O thread still answers others at once.
  for (int i = 0; i < 16; ++i) {
    RawClient other(srv.port());
    ASSERT_TRUE(other.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string resp = other.readResponse(30000);
    ASSERT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << resp;
  }
  // Then it reads: the whole answer, in order, and the connection serves on.
  std::string resp = stalled.readUntil(
      [](const std::string& b) { return RawClient::responseLength(b) > 0; }, 30000);
  size_t body = resp.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  ASSERT_EQ(resp.size(), body + 4 + kBig);
  for (size_t k = 0; k < kBig / (64 * 1024); ++k) {
    ASSERT_EQ(resp[body + 4 + k * 64 * 1024], static_cast<char>('a' + k % 26)) << k;
  }
  (void)stalled.readResponse();
  ASSERT_TRUE(stalled.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(stalled.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(ServerQuick, AnAnswerNotTakenWithinTheWriteTimeOutClosesTheConnection) {
  Routes r(true, 16u << 20);
  TestServer srv(r.mux.handler(), r.options(std::chrono::milliseconds(300)));
  RawClient stalled(srv.port());
  ASSERT_TRUE(fixedWindow(stalled));
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The answer has started (it is made whole before it goes); then nothing is read for a while.
  ASSERT_FALSE(stalled.readUntil([](const std::string& b) { return !b.empty(); }, 30000).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // What was in flight arrives; then the server's end, short of the whole answer.
  std::string got = stalled.readAll(10000);
  EXPECT_TRUE(stalled.peerClosed());
  EXPECT_LT(got.size(), size_t{16} << 20);
  EXPECT_EQ(srv.server().connections(), 0u);
}

TEST(ServerQuick, CloseEndsAnAnswerStillWaitingForItsClient) {
  Routes r(true, 16u << 20);
  auto srv = std::make_unique<TestServer>(r.mux.handler(), r.options());
  RawClient stalled(srv->port());
  ASSERT_TRUE(fixedWindow(stalled));
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  (void)stalled.readUntil([](const std::string& b) { return b.size() > 0; });
  srv.reset();  // returns only once every connection is gone
  (void)stalled.readAll(10000);
  EXPECT_TRUE(stalled.peerClosed());
}

TEST(MuxQuick, NamesOnlyTheQuickMethodsOfCleanMatchedPaths) {
  Mux m;
  auto h = [](ResponseWriter&, Request&) {};
  m.handle("/a", h, {"GET"});
  m.handle("/a/{id}", h, {"GET", "HEAD"});
  m.handle("/tree/", h, {"GET"});
  m.handle("/plain", h);
  struct Case {
    std::string method, target;
    bool quick;
  } cases[] = {
      {"GET", "/a", true},          {"GET", "/a?x=1&y", true},
      {"POST", "/a", false},        {"get", "/a", false},
      {"HEAD", "/a/7", true},       {"GET", "/a/%37", true},
      {"GET", "/a/", false},                                  // no such pattern
      {"GET", "/a/../a", false},                              // redirected first
      {"GET", "//a", false},                                  // the same
      {"GET", "/tree/x/y", true},   {"GET", "/tree", false},  // redirected to the subtree
      {"GET", "/plain", false},     {"GET", "*", false},
      {"GET", "http://x/a", false},  // absolute form: the handler threads
      {"GET", "/nothing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.quick(c.method, c.target), c.quick) << c.target;
}

}  // namespace
}  // namespace base::http
