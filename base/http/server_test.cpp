#include "base/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/http/client.h"
#include "base/http/sse.h"
#include "base/http/testutil.h"
#include "tests/support/eventually.h"
#include "tests/support/threads.h"

namespace base::http {
namespace {

using testing::Latch;
using testing::RawClient;
using testing::TestServer;
using namespace std::chrono_literals;

TEST(Listener, ReportsItsAddressAndGoStyleErrors) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_GT(l->port(), 0);
  EXPECT_EQ(l->address(), "127.0.0.1:" + std::to_string(l->port()));

  auto again = Listener::listen(l->address());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "listen tcp " + l->address() + ": bind: address already in use");

  auto noPort = Listener::listen("127.0.0.1");
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(), "listen tcp: address 127.0.0.1: missing port in address");

  auto any = Listener::listen(":0");
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_TRUE(any->address().ends_with(":" + std::to_string(any->port())));
}

TEST(Server, RequestPartsReachTheHandler) {
  std::mutex mu;
  std::string seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto body = r.readBody();
    std::lock_guard lk(mu);
    seen = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", r.method(), r.rawPath(), r.path(),
                       r.queryValue("a"), fmt::join(r.query().values("b"), ","),
                       r.header("x-custom"), r.header("ORIGIN"), body ? *body : "ERR",
                       r.remoteAddr().starts_with("127.0.0.1:"));
    w.header().set("X-Reply", "yes");
    w.writeHeader(201);
    (void)w.write("made");
  });
  Client c;
  ClientRequest req;
  req.method = "PUT";
  req.url = ts.url("/files/a%20b?a=1&b=2&b=3&a=9");
  req.headers = {{"X-Custom", "v"}, {"Origin", "http://localhost:3000"}};
  req.body = "payload";
  auto res = c.send(Context(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "made");
  EXPECT_EQ(res->headers.get("x-reply"), "yes");
  EXPECT_EQ(res->headers.get("Content-Length"), "4");
  EXPECT_EQ(res->headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(res->headers.get("Date").empty());
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, "PUT|/files/a%20b|/files/a b|1|2,3|v|http://localhost:3000|payload|true");
}

TEST(Server, HeaderValuesAsSentKeepTheirTrailingBlanks) {
  std::mutex mu;
  std::string seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto sent = r.headerAsSent("x-a");
    std::lock_guard lk(mu);
    seen = "[" + r.header("X-A") + "][" + (sent ? std::string(*sent) : "(none)") + "]";
    w.writeHeader(204);
  });
  struct Case {
    std::string fields;
    std::string want;
  };
  const Case cases[] = {
      {"X-A: tok\r\n", "[tok][tok]"},
      {"X-A:tok\r\n", "[tok][tok]"},
      {"X-A: tok \r\n", "[tok][tok ]"},
      {"x-a:\t tok\t\r\n", "[tok][tok\t]"},
      {"X-A: tok\r\n more\r\n", "[tok more][tok\r\n more]"},
      {"X-B: x\r\nX-A: one \r\nX-A: two\r\n", "[one][one ]"},
      {"X-AB: tok \r\n", "[][(none)]"},
  };
  for (const auto& c : cases) {
    RawClient rc(ts.port());
    ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n"));
    std::string got = rc.readResponse();
    ASSERT_TRUE(got.starts_with("HTTP/1.1 204")) << c.fields << got;
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, c.want) << c.fields;
  }
  // Built in memory, a request has no head and answers the stored value.
  Request mem("GET", "/", {{"X-A", "v "}});
  EXPECT_EQ(mem.headerAsSent("x-a").value_or("(none)"), "v ");
}

TEST(Server, KeepAliveServesManyRequestsOnOneConnection) {
  std::atomic<int> n{0};
  TestServer ts([&](ResponseWriter& w, Request&) { (void)w.write(std::to_string(++n)); });
  RawClient rc(ts.port());
  ASSERT_TRUE(rc.ok());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string r = rc.readResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + std::to_string(i))) << r;
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(rc.readResponse().ends_with("4"));
  EXPECT_TRUE(rc.readResponse().ends_with("5"));
  // "Connection: close" is honoured.
  ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string last = rc.readAll(2000);
  EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
  EXPECT_TRUE(rc.peerClosed());
}

TEST(Server, FramingTable) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    std::string p = r.path();
    if (p == "/empty") return;
    if (p == "/nocontent") {
      w.writeHeader(204);
      return;
    }
    if (p == "/declared") {
      w.header().set("Content-Length", "5");
      (void)w.write("he");
      (void)w.write("llo");
      return;
    }
    if (p == "/streamed") {
      (void)w.write("one");
      (void)w.flush();
      (void)w.write("two");
      return;
    }
    if (p == "/big") {
      (void)w.write(std::string(100000, 'x'));
      return;
    }
    if (p == "/html") {
      (void)w.write("<!DOCTYPE html><p>hi</p>");
      return;
    }
    if (p == "/binary") {
      (void)w.write(std::string("\x01\x02\x03", 3));
      return;
    }
    if (p == "/late-header") {
      w.writeHeader(202);
      w.header().set("X-Late", "1");  // after the status: not sent
      (void)w.write("ok");
      return;
    }
    if (p == "/twolengths") {
      w.header().add("Content-Length", "5");
      w.header().add("Content-Length", "7");
      (void)w.write("hello");
      return;
    }
    if (p == "/overflow") {
      w.header().set("Content-Length", "2");
      auto s = w.write("abc");
      w.header().set("X-Err", s ? "none" : "refused");
      return;
    }
  });
  struct Case {
    std::string method, path;
    std::vector<std::string> expect;  // substrings of the raw answer
    std::vector<std::string> absent;
  } cases[] = {
      {"GET", "/empty", {"HTTP/1.1 200 OK", "Content-Length: 0\r\n"}, {"Content-Type"}},
      {"GET", "/nocontent", {"HTTP/1.1 204 No Content"}, {"Content-Length", "chunked"}},
      {"GET", "/declared", {"Content-Length: 5\r\n", "\r\n\r\nhello"}, {"chunked"}},
      {"GET",
       "/streamed",
       {"Transfer-Encoding: chunked", "3\r\none\r\n", "3\r\ntwo\r\n0\r\n\r\n"},
       {"Content-Length"}},
      {"GET", "/big", {"Transfer-Encoding: chunked"}, {}},
      {"GET", "/html", {"Content-Type: text/html; charset=utf-8"}, {}},
      {"GET", "/binary", {"Content-Type: application/octet-stream"}, {}},
      {"GET", "/late-header", {"HTTP/1.1 202 Accepted"}, {"X-Late"}},
      {"HEAD", "/declared", {"Content-Length: 5\r\n"}, {"hello"}},
      // One length only: the first, which the body keeps.
      {"GET", "/twolengths", {"Content-Length: 5\r\n", "\r\n\r\nhello"}, {"Content-Length: 7"}},
      {"HEAD", "/html", {"HTTP/1.1 200 OK"}, {"<p>"}},
  };
  for (const auto& c : cases) {
    RawClient rc(ts.port());
    ASSERT_TRUE(
        rc.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string r = rc.readAll(3000);
    for (const auto& e : c.expect)
      EXPECT_NE(r.find(e), std::string::npos) << c.path << ": " << e << "\n" << r;
    for (const auto& a : c.absent)
      EXPECT_EQ(r.find(a), std::string::npos) << c.path << ": " << a << "\n" << r;
  }
}

TEST(Server, BodyLimits) {
  ServerOptions o;
  o.maxBodyBytes = 1000;
  std::atomic<int> calls{0};
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        auto body = r.readBody(500);
        if (!body) {
          error(w, body.error().message(), body.error().is(kBodyTooLarge) ? 413 : 400);
          return;
        }
        (void)w.write(std::to_string(body->size()));
      },
      o);
  struct Case {
    std::string head, body, expect;
    bool handlerRuns;
  } cases[] = {
      // Over the server's limit by declaration: refused before the handler.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", std::string(5000, 'a'),
       "HTTP/1.1 413 ", false},
      // Within the server's limit but over the handler's.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n", std::string(800, 'a'),
       "http: request body too large", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n", std::string(300, 'a'),
       "\r\n\r\n300", true},
      // Chunked bodies are counted as they arrive.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "12c\r\n" + std::string(300, 'b') + "\r\n0\r\n\r\n", "\r\n\r\n300", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "258\r\n" + std::string(600, 'b') + "\r\n0\r\n\r\n", "413 ", true},
  };
  for (const auto& c : cases) {
    int before = calls.load();
    RawClient rc(ts.port());
    ASSERT_TRUE(rc.send(c.head + c.body));
    std::string r = rc.readResponse(3000);
    EXPECT_NE(r.find(c.expect), std::string::npos) << c.head << "\n" << r;
    EXPECT_EQ(calls.load() - before, c.handlerRuns ? 1 : 0) << c.head;
  }
}

TEST(Server, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto body = r.readBody();
    (void)w.write(body ? *body : "ERR");
  });
  RawClient rc(ts.port());
  ASSERT_TRUE(
      rc.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim =
      rc.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << interim;
  ASSERT_TRUE(rc.send("data"));
  std::string r = rc.readUntil([](const std::string& b) { return b.ends_with("data"); });
  EXPECT_TRUE(r.ends_with("\r\n\r\ndata")) << r;
}

TEST(Server, MalformedAndOversizedHeads) {
  ServerOptions o;
  o.maxHeaderBytes = 4096;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  struct Case {
    std::string request, expect;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},  // no Host
      {"GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    RawClient rc(ts.port());
    ASSERT_TRUE(rc.send(c.request));
    std::string r = rc.readAll(3000);
    EXPECT_TRUE(r.starts_with(c.expect)) << r;
    EXPECT_TRUE(rc.peerClosed());
  }
}

TEST(Server, HeaderTimeoutClosesSlowClients) {
  ServerOptions o;
  o.readHeaderTimeout = 200ms;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  {
    // Half a head, then nothing.
    RawClient rc(ts.port());
    ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost:"));
    std::string r = rc.readAll(5000);
    EXPECT_TRUE(rc.peerClosed());
    EXPECT_EQ(r, "");
  }
  {
    // An idle kept-alive connection is closed too.
    RawClient rc(ts.port());
    ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(rc.readResponse().ends_with("ok"));
    rc.readAll(5000);
    EXPECT_TRUE(rc.peerClosed());
  }
}

TEST(Server, RequestContextEndsWhenTheClientGoesAway) {
  Latch entered, ended;
  TestServer ts([&](ResponseWriter&, Request& r) {
    entered.open();
    if (r.context().waitFor(10s)) ended.open();
  });
  RawClient rc(ts.port());
  ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  rc.close();
  EXPECT_TRUE(ended.wait());
}

TEST(Server, WriteAfterTheClientLeftFailsWithoutCrashing) {
  Latch entered, gone, done;
  std::atomic<bool> failed{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    entered.open();
    gone.wait();
    r.context().waitFor(5s);
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 200; ++i) {
      if (!w.write(chunk) || !w.flush()) {
        failed = true;
        break;
      }
    }
    done.open();
  });
  RawClient rc(ts.port());
  ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  rc.close();
  gone.open();
  ASSERT_TRUE(done.wait(10000));
  EXPECT_TRUE(failed.load());
}

TEST(Server, GracefulShutdownWaitsForActiveRequests) {
  Latch entered, release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/slow") {
      entered.open();
      release.wait();
    }
    (void)w.write("done");
  });
  // An idle kept-alive connection, which shutdown closes at once.
  RawClient idle(ts.port());
  ASSERT_TRUE(idle.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(idle.readResponse().ends_with("done"));

  RawClient busy(ts.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());

  std::atomic<bool> shutDown{false};
  Status result;
  std::thread stopper([&] {
    result = ts.server().shutdown(Context());
    shutDown = true;
  });
  idle.readAll(3000);
  EXPECT_TRUE(idle.peerClosed());
  EXPECT_FALSE(shutDown.load());
  // No new connections once shutting down.
  EXPECT_FALSE(ts.join());
  RawClient late(ts.port());
  EXPECT_FALSE(late.ok() && late.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") &&
               !late.readAll(1000).empty());

  release.open();
  std::string r = busy.readAll(5000);
  EXPECT_TRUE(r.ends_with("done")) << r;
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  stopper.join();
  EXPECT_TRUE(result) << result.error().message();
}

TEST(Server, ShutdownBudgetRunsOut) {
  Latch entered, release;
  TestServer ts([&](ResponseWriter&, Request&) {
    entered.open();
    release.wait(10000);
  });
  RawClient busy(ts.port());
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  auto [ctx, cancel] = withTimeout(Context(), 100ms);
  auto s = ts.server().shutdown(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kDeadlineExceeded));
  release.open();
  cancel();
}

TEST(Server, ServeReturnsServerClosed) {
  TestServer ts([](ResponseWriter&, Request&) {});
  ts.server().close();
  auto s = ts.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kServerClosed));
  EXPECT_EQ(s.error().message(), "http: Server closed");
}

TEST(Server, ServingAClosedListenerFailsAtOnce) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = l->address();
  l->close();
  Server srv([](ResponseWriter&, Request&) {});
  auto s = srv.serve(std::move(*l));
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(kServerClosed));
  EXPECT_EQ(s.error().message(), "accept tcp " + addr + ": use of closed network connection");
}

TEST(Server, ConnectionCapAnswers503) {
  ServerOptions o;
  o.maxConnections = 1;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  RawClient first(ts.port());
  ASSERT_TRUE(first.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(first.readResponse().ends_with("ok"));
  RawClient second(ts.port());
  std::string r = second.readAll(3000);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 503 ")) << r;
}

TEST(Server, UnixSocketListener) {
  std::string path = ::testing::TempDir() + "/http-unix-" + std::to_string(::getpid()) + ".sock";
  auto l = Listener::listenUnix(path);
  ASSERT_TRUE(l) << l.error().message();
  Server srv([](ResponseWriter& w, Request& r) { (void)w.write("unix " + r.path()); });
  std::thread t([&, l = std::move(*l)]() mutable { (void)srv.serve(std::move(l)); });
  ClientOptions co;
  co.unixSocket = path;
  Client c(co);
  for (int i = 0; i < 3; ++i) {
    auto res = c.get(Context(), "http://docker/v1.43/containers/json");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "unix /v1.43/containers/json");
  }
  srv.close();
  t.join();
  ::unlink(path.c_str());
}

TEST(Server, ServerSentEventsArriveAsTheyAreFlushed) {
  Latch firstSeen;
  TestServer ts([&](ResponseWriter& w, Request&) {
    SseWriter sse(w);
    (void)sse.start();
    (void)sse.send("line", "\"one\"");
    firstSeen.wait();
    (void)sse.comment("keep-alive");
    SseEvent e;
    e.event = "done";
    e.id = "7";
    e.data = "a\nb";
    (void)sse.send(e);
  });
  Client c;
  std::string got;
  ClientRequest req;
  req.url = ts.url("/stream");
  std::string contentType;
  auto res = c.stream(
      Context(), req,
      [&](std::string_view chunk) -> Status {
        got.append(chunk);
        if (got.find("data: \"one\"\n\n") != std::string::npos) firstSeen.open();
        return {};
      },
      [&](const ClientResponse& head) -> Status {
        contentType = head.headers.get("Content-Type");
        return {};
      });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(contentType, "text/event-stream");
  EXPECT_EQ(
      got,
      "event: line\ndata: \"one\"\n\n: keep-alive\n\nevent: done\nid: 7\ndata: a\ndata: b\n\n");
}

TEST(Server, HandlerExceptionClosesTheConnection) {
  TestServer ts([](ResponseWriter&, Request& r) {
    if (r.path() == "/throw") throw std::runtime_error("boom");
  });
  RawClient rc(ts.port());
  ASSERT_TRUE(rc.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  rc.readAll(3000);
  EXPECT_TRUE(rc.peerClosed());
  Client c;
  auto res = c.get(Context(), ts.url("/fine"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {

TEST(Server, BaseContextEndsRequestContexts) {
  auto [base, cancelBase] = withCancel(Context());
  ServerOptions o;
  o.baseContext = base;
  testing::Latch entered, ended;
  testing::TestServer ts(
      [&](ResponseWriter&, Request& r) {
        entered.open();
        if (r.context().waitFor(std::chrono::seconds(10))) ended.open();
      },
      o);
  testing::RawClient rc(ts.port());
  ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  cancelBase();
  EXPECT_TRUE(ended.wait());
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {

// Requests a hostile client or web page can send; each is answered and closed while the server
// goes on serving others.
TEST(Server, HostileHeadsAnswer431AndClose) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  auto head = [](std::string extra) { return "GET / HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n"; };
  std::string manyFields;
  for (int i = 0; i < 600; ++i) manyFields += fmt::format("X-F{}: v\r\n", i);
  struct Case {
    std::string name, request, expect;
  } cases[] = {
      {"64 KiB value",
       head("Access-Control-Request-Headers: " + std::string(64 * 1024, 'a') + "\r\n"),
       "HTTP/1.1 431 "},
      {"64 KiB name", head(std::string(64 * 1024, 'n') + ": v\r\n"), "HTTP/1.1 431 "},
      {"name and value make a 64 KiB line",
       head(std::string(40000, 'n') + ": " + std::string(25534, 'v') + "\r\n"), "HTTP/1.1 431 "},
      {"many cookies", head(manyFields), "HTTP/1.1 431 "},
      {"64 KiB request line",
       "GET /" + std::string(64 * 1024, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431 "},
      {"a line just inside the limit",
       head("X-Big: " + std::string(64 * 1024 - 10, 'a') + "\r\nConnection: close\r\n"),
       "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    RawClient rc(ts.port());
    ASSERT_TRUE(rc.send(c.request)) << c.name;
    std::string r = rc.readAll(5000);
    EXPECT_TRUE(r.starts_with(c.expect)) << c.name << ": " << r.substr(0, 80);
    EXPECT_TRUE(rc.peerClosed()) << c.name;

    RawClient next(ts.port());
    ASSERT_TRUE(next.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << c.name;
    EXPECT_TRUE(next.readResponse().ends_with("\r\n\r\nok")) << c.name;
  }
}

// A handler that refuses without reading the body, as a guard answering 401 does.
Handler refuses() {
  return [](ResponseWriter& w, Request& r) {
    if (r.path() == "/read") {
      auto body = r.readBody();
      error(w, body ? "read" : body.error().message(), body ? 200 : 400);
      return;
    }
    error(w, "unauthorized", 401);
  };
}

TEST(Server, StalledBodiesCannotHoldAConnection) {
  ServerOptions o;
  o.drainTimeout = 200ms;
  o.readTimeout = 200ms;
  TestServer ts(refuses(), o);
  struct Case {
    std::string name, request, expect;
    bool closed;
  } cases[] = {
      // The body never comes: the answer is sent, then the connection closed.
      {"refused, body stalls", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
       "HTTP/1.1 401 ", true},
      {"refused, half the body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'b'),
       "HTTP/1.1 401 ", true},
      {"refused, chunked body stalls",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n", "HTTP/1.1 401 ",
       true},
      // The handler's own read times out.
      {"read, body stalls", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab",
       "i/o timeout", true},
      // A whole body is discarded and the connection kept.
      {"refused, whole body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'),
       "HTTP/1.1 401 ", false},
  };
  for (const auto& c : cases) {
    RawClient rc(ts.port());
    ASSERT_TRUE(rc.send(c.request)) << c.name;
    std::string r = rc.readResponse(5000);
    EXPECT_NE(r.find(c.expect), std::string::npos) << c.name << ": " << r;
    if (c.closed) {
      rc.readAll(5000);
      EXPECT_TRUE(rc.peerClosed()) << c.name;
    } else {
      ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << c.name;
      EXPECT_TRUE(rc.readResponse().starts_with("HTTP/1.1 401 ")) << c.name;
    }
  }
}

// A client that drips a byte now and then never stalls a single read, yet the whole body falls
// below the minimum rate: the read fails and the connection closes.
TEST(Server, ADrippingBodyIsClosed) {
  ServerOptions o;
  o.readTimeout = 10s;
  o.minBodyRateGrace = 300ms;
  TestServer ts(refuses(), o);
  RawClient rc(ts.port());
  ASSERT_TRUE(rc.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (int i = 0; i < 500 && !stop; ++i) {
      if (!rc.send("b")) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string r = rc.readResponse(10000);
  stop = true;
  drip.join();
  EXPECT_NE(r.find("read body: slower than 1024 bytes/s"), std::string::npos) << r;
  rc.readAll(5000);
  EXPECT_TRUE(rc.peerClosed());
}

TEST(Server, ManyStalledClientsDoNotStarveOthers) {
  ServerOptions o;
  o.maxConnections = 16;
  o.drainTimeout = 200ms;
  TestServer ts(refuses(), o);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (size_t i = 0; i < o.maxConnections; ++i) {
    stalled.push_back(std::make_unique<RawClient>(ts.port()));
    ASSERT_TRUE(stalled.back()->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  }
  for (auto& rc : stalled) {
    EXPECT_TRUE(rc->readResponse().starts_with("HTTP/1.1 401 "));
    rc->readAll(5000);
    EXPECT_TRUE(rc->peerClosed());
  }
  RawClient normal(ts.port());
  ASSERT_TRUE(normal.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(normal.readResponse().starts_with("HTTP/1.1 401 "));
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {

// A client that asks for a large answer and then reads nothing does not hold its handler for
// ever: the write fails once the client has taken nothing for the write time-out, and the
// connection closes.
TEST(Server, ClientThatStopsReadingFailsTheWrite) {
  ServerOptions o;
  o.writeTimeout = 300ms;
  Latch done;
  std::mutex mu;
  std::optional<Error> failed;
  auto ts = std::make_unique<TestServer>(
      [&](ResponseWriter& w, Request&) {
        const std::string piece(1 << 20, 'x');
        Status s;
        // Far more than the socket buffers of both ends hold.
        for (int i = 0; i < 256 && s; ++i) s = w.write(piece);
        {
          std::lock_guard lk(mu);
          if (!s) failed = s.error();
        }
        done.open();
      },
      o);
  RawClient c(ts->port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(done.wait(30000));
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->is(kTimeout)) << failed->message();
  }
  EXPECT_TRUE(testsupport::eventually([&] { return ts->server().connections() == 0; }));
}

// Idle kept-alive connections wait without a thread and are served again when a request comes.
TEST(Server, IdleKeptAliveConnectionsHoldNoThread) {
  ServerOptions o;
  o.idleTimeout = 5s;
  std::atomic<int> served{0};
  auto ts = std::make_unique<TestServer>(
      [&](ResponseWriter& w, Request&) { (void)w.write(std::to_string(++served)); }, o);
  constexpr int kConns = 64;
  std::vector<std::unique_ptr<RawClient>> clients;
  size_t before = testsupport::threadsOfThisProcess();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kConns; ++i) {
      if (round == 0) clients.push_back(std::make_unique<RawClient>(ts->port()));
      ASSERT_TRUE(clients[i]->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_TRUE(clients[i]->readResponse().starts_with("HTTP/1.1 200 ")) << round << " " << i;
    }
  }
  EXPECT_EQ(served.load(), 2 * kConns);
  EXPECT_EQ(ts->server().connections(), size_t{kConns});
  EXPECT_LT(testsupport::threadsOfThisProcess(), before + kConns / 2);

  // Shutting down closes them.
  ASSERT_TRUE(ts->server().shutdown(Context()));
  for (auto& c : clients) {
    c->readAll(5000);
    EXPECT_TRUE(c->peerClosed());
  }
  ts.reset();
}

// Clients that hang up while idle are closed where they waited: the process gains no thread,
// not even for a moment.
TEST(Server, ManyIdleConnectionsClosingStartNoThread) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  constexpr int kConns = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<RawClient>(ts.port()));
    ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(clients.back()->readResponse().ends_with("ok")) << i;
  }
  // Some never send a request at all.
  for (int i = 0; i < 50; ++i) clients.push_back(std::make_unique<RawClient>(ts.port()));
  auto settled = Clock::now() + 5s;
  while (ts.server().connections() < clients.size() && Clock::now() < settled) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(ts.server().connections(), clients.size());
  size_t before = testsupport::threadsOfThisProcess();
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (!done.load()) {
      size_t n = testsupport::threadsOfThisProcess();
      if (n > most.load()) most = n;
    }
  });
  clients.clear();
  auto until = Clock::now() + 10s;
  while (ts.server().connections() > 0 && Clock::now() < until) std::this_thread::yield();
  done = true;
  sampler.join();
  EXPECT_EQ(ts.server().connections(), size_t{0});
  // The sampler is the one thread more.
  EXPECT_LE(most.load(), before + 1);
}

// Streams, upgrades and handlers that block for long leave the handler threads to short
// requests, however many of them there are.
TEST(Server, LongHandlersLeaveShortRequestsServed) {
  const size_t kLong = 3 * std::max(2u, std::thread::hardware_concurrency());
  Latch release;
  std::atomic<size_t> streaming{0}, blocking{0}, upgraded{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/stream") {
      w.header().set("Content-Type", "text/event-stream");
      (void)w.write("data: 1\n\n");
      (void)w.flush();
      ++streaming;
      release.wait(60000);
    } else if (r.path() == "/upgrade") {
      auto raw = w.hijack();
      if (!raw) return;
      ++upgraded;
      release.wait(60000);
    } else if (r.path() == "/block") {
      ++blocking;
      release.wait(60000);
      (void)w.write("late");
    } else {
      (void)w.write("ok");
    }
  });
  std::vector<std::unique_ptr<RawClient>> held;
  for (std::string path : {"/stream", "/upgrade", "/block"}) {
    for (size_t i = 0; i < kLong; ++i) {
      held.push_back(std::make_unique<RawClient>(ts.port()));
      ASSERT_TRUE(held.back()->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
  }
  // Generous: under the thread sanitizer with every other suite beside it, starting this many
  // handler threads has taken over ten seconds.
  auto until = Clock::now() + 30s;
  while ((streaming < kLong || upgraded < kLong || blocking < kLong) && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(streaming.load(), kLong);
  EXPECT_EQ(upgraded.load(), kLong);
  EXPECT_EQ(blocking.load(), kLong);
  for (int i = 0; i < 20; ++i) {
    RawClient rc(ts.port());
    ASSERT_TRUE(rc.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(rc.readResponse(10000).ends_with("\r\n\r\nok")) << i;
  }
  // Every stream got its first event while the others went on.
  for (size_t i = 0; i < kLong; ++i) {
    EXPECT_NE(held[i]
                  ->readUntil([](const std::string& b) {
                    return b.find("data: 1\n\n") != std::string::npos;
                  })
                  .find("data: 1"),
              std::string::npos);
  }
  release.open();
  for (size_t i = 2 * kLong; i < 3 * kLong; ++i) {
    EXPECT_TRUE(held[i]->readResponse(10000).ends_with("late"));
  }
}

TEST(Server, IdleTimeoutClosesAConnectionWaitingWithoutAThread) {
  ServerOptions o;
  o.idleTimeout = 200ms;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  RawClient rc(ts.port());
  ASSERT_TRUE(rc.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(rc.readResponse().ends_with("ok"));
  rc.readAll(5000);
  EXPECT_TRUE(rc.peerClosed());
}

}  // namespace
}  // namespace base::http
