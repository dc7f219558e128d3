#include "base/http/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/http/testutil.h"

namespace base::http {
namespace {

using testing::Latch;
using testing::TestServer;
using namespace std::chrono_literals;

Handler answers(Latch* release = nullptr, Latch* slowEntered = nullptr) {
  return [release, slowEntered](ResponseWriter& w, Request& r) {
    if (r.path() == "/slow") {
      if (slowEntered) slowEntered->open();
      if (release) release->wait(10000);
      r.context().waitFor(10s);
      return;
    }
    if (r.path() == "/big") {
      std::string chunk(10000, 'b');
      for (int i = 0; i < 100; ++i) {
        if (!w.write(chunk)) return;
      }
      return;
    }
    auto body = r.readBody();
    w.header().set("X-Method", r.method());
    (void)w.write(fmt::format("{}|{}|{}|{}|{}", r.method(), r.target(), r.header("Authorization"),
                              r.header("Content-Type"), body ? *body : "ERR"));
  };
}

TEST(Client, MethodsHeadersAndBodies) {
  TestServer ts(answers());
  Client c;
  struct Case {
    std::string method, body, expect;
  } cases[] = {
      {"GET", "", "GET|/echo?q=1|Bearer k||"},
      {"POST", "{\"a\":1}", "POST|/echo?q=1|Bearer k|application/json|{\"a\":1}"},
      {"PUT", "data", "PUT|/echo?q=1|Bearer k|application/json|data"},
      {"DELETE", "", "DELETE|/echo?q=1|Bearer k||"},
      {"PATCH", "p", "PATCH|/echo?q=1|Bearer k|application/json|p"},
  };
  for (const auto& cs : cases) {
    ClientRequest req;
    req.method = cs.method;
    req.url = ts.url("/echo?q=1");
    req.headers.add("Authorization", "Bearer k");
    if (!cs.body.empty()) req.headers.add("Content-Type", "application/json");
    req.body = cs.body;
    auto res = c.send(Context(), req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, cs.expect) << cs.method;
    EXPECT_EQ(res->headers.get("x-method"), cs.method);
  }
  ClientRequest head;
  head.method = "HEAD";
  head.url = ts.url("/echo");
  auto res = c.send(Context(), head);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
}

TEST(Client, BodyPulledFromASource) {
  TestServer ts(answers());
  Client c;
  std::string data(300000, 'x');
  data[123456] = 'y';
  size_t at = 0;
  ClientRequest req;
  req.method = "POST";
  req.url = ts.url("/echo");
  req.bodySize = static_cast<int64_t>(data.size());
  req.bodySource = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size() - at);
    std::memcpy(buf, data.data() + at, k);
    at += k;
    return k;
  };
  auto res = c.send(Context(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "POST|/echo|||" + data);

  // A source that fails, or ends early, ends the transfer with its error.
  req.bodySource = [](char*, size_t) -> Result<size_t> { return fail(Error("disk gone")); };
  res = c.send(Context(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "disk gone");
  req.bodySource = [](char*, size_t) -> Result<size_t> { return 0; };
  res = c.send(Context(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "the request body ended before its declared size");
}

TEST(Client, TimeoutsAndCancellation) {
  Latch release;
  TestServer ts(answers(&release));
  ClientOptions o;
  o.timeout = 200ms;
  Client c(o);
  auto res = c.get(Context(), ts.url("/slow?token=secret"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(kTimeout)) << res.error().message();
  // Never show the query: it may hold a credential.
  EXPECT_EQ(res.error().message().find("secret"), std::string::npos);
  EXPECT_TRUE(res.error().message().starts_with("GET " + ts.url("/slow") + ": timeout"))
      << res.error().message();

  Latch slowEntered;
  TestServer ts2(answers(&release, &slowEntered));
  Client patient;
  auto [ctx, cancel] = withCancel(Context());
  // Cancelled while the answer is awaited.
  std::thread canceller([&] {
    slowEntered.wait(10000);
    cancel();
  });
  auto start = Clock::now();
  auto res2 = patient.get(ctx, ts2.url("/slow"));
  canceller.join();
  ASSERT_FALSE(res2);
  EXPECT_TRUE(res2.error().is(kCanceled)) << res2.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
  release.open();
}

TEST(Client, AnswerSizeCapAndStreaming) {
  TestServer ts(answers());
  ClientOptions o;
  o.maxResponseBytes = 50000;
  Client c(o);
  auto res = c.get(Context(), ts.url("/big"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(kResponseTooLarge)) << res.error().message();

  size_t total = 0;
  int status = 0;
  ClientRequest req;
  req.url = ts.url("/big");
  auto streamed = c.stream(
      Context(), req,
      [&](std::string_view s) -> Status {
        total += s.size();
        return {};
      },
      [&](const ClientResponse& head) -> Status {
        status = head.status;
        return {};
      });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(total, 1000000u);
  EXPECT_EQ(status, 200);

  // A callback's error stops the transfer and comes back as it is.
  auto stopped = c.stream(
      Context(), req, [](std::string_view) -> Status { return fail(Error(kClosed, "enough")); });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(kClosed));
}

TEST(Client, RefusesHeadersThatWouldAddLines) {
  std::atomic<int> seen{0};
  TestServer ts([&seen](ResponseWriter&, Request&) { ++seen; });
  Client c;
  const std::pair<std::string, std::string> bad[] = {
      {"Content-Type", "text/plain\r\nX-Injected: 1"},
      {"Content-Type", "a\nb"},
      {"X-Null", std::string("a\0b", 3)},
      {"X-Bad\r\nName", "v"},
      {"Bad Name", "v"},
      {"", "v"},
  };
  for (const auto& [name, value] : bad) {
    ClientRequest req;
    req.url = ts.url("/echo");
    req.headers.add(name, value);
    req.headers.add("Authorization", "Bearer secret-k");
    auto res = c.send(Context(), req);
    ASSERT_FALSE(res) << name;
    EXPECT_NE(res.error().message().find("holds a line break"), std::string::npos)
        << res.error().message();
    EXPECT_EQ(res.error().message().find("secret-k"), std::string::npos);
  }
  EXPECT_EQ(seen.load(), 0);
}

TEST(Client, ConnectionErrors) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = l->address();
  l->close();
  Client c;
  auto res = c.get(Context(), "http://user:pw@" + addr + "/x?token=t");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message().find("pw"), std::string::npos) << res.error().message();
  EXPECT_EQ(res.error().message().find("token"), std::string::npos) << res.error().message();

  ClientOptions o;
  o.caFile = "/nonexistent/ca.pem";
  Client pinned(o);
  EXPECT_FALSE(pinned.get(Context(), "https://127.0.0.1:1/"));

  ClientOptions u;
  u.unixSocket = "/nonexistent/docker.sock";
  Client unix(u);
  EXPECT_FALSE(unix.get(Context(), "http://docker/_ping"));
}

}  // namespace
}  // namespace base::http
