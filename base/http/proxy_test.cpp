#include "base/http/proxy.h"

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/sse.h"
#include "base/http/testutil.h"
#include "base/http/websocket.h"

namespace base::http {
namespace {

using testing::Latch;
using testing::RawClient;
using testing::TestServer;
using testing::within;
using namespace std::chrono_literals;

// A target that reports what it received, streams, and echoes WebSocket messages.
Handler targetHandler() {
  return [](ResponseWriter& w, Request& r) {
    if (r.path() == "/base/ws") {
      auto ws = accept(w, r);
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->read(r.context());
        if (!m) return;
        if (!(*ws)->write(within(5s), m->type, "echo " + m->data)) return;
      }
    }
    if (r.path() == "/base/events") {
      SseWriter sse(w);
      (void)sse.start();
      for (int i = 0; i < 3; ++i) (void)sse.send("tick", std::to_string(i));
      return;
    }
    auto body = r.readBody();
    std::string report =
        fmt::format("{} {} host={} xff={} conn={} keepalive={} custom={} body={}", r.method(),
                    r.target(), r.host(), r.header("X-Forwarded-For"), r.header("Connection"),
                    r.header("Keep-Alive"), r.header("X-Custom"), body ? *body : "ERR");
    w.header().set("X-From-Target", "1");
    w.header().set("Keep-Alive", "timeout=1");
    w.header().set("Proxy-Authenticate", "Basic");
    w.writeHeader(r.path() == "/base/missing" ? 404 : 200);
    (void)w.write(report);
  };
}

struct ProxyPair {
  TestServer target{targetHandler()};
  std::shared_ptr<ReverseProxy> proxy;
  std::unique_ptr<TestServer> front;

  ProxyPair() {
    auto p = ReverseProxy::create("http://" + target.addr() + "/base");
    if (!p) throw std::runtime_error(p.error().message());
    proxy = *p;
    front = std::make_unique<TestServer>(proxy->handler());
  }
};

TEST(ReverseProxy, ForwardsRequestsAndAnswers) {
  ProxyPair pp;
  Client c;
  ClientRequest req;
  req.method = "POST";
  req.url = pp.front->url("/api/x%20y?b=2&a=1");
  req.headers = {{"X-Custom", "kept"},
                 {"Keep-Alive", "timeout=5"},
                 {"X-Forwarded-For", "10.9.8.7"},
                 {"Host", "front.example"}};
  req.body = std::string(200000, 'q');
  auto res = c.send(Context(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.get("X-From-Target"), "1");
  EXPECT_FALSE(res->headers.has("Keep-Alive"));
  EXPECT_FALSE(res->headers.has("Proxy-Authenticate"));
  EXPECT_EQ(res->body,
            "POST /base/api/x%20y?b=2&a=1 host=front.example xff=10.9.8.7, 127.0.0.1 "
            "conn=close keepalive= custom=kept body=" +
                std::string(200000, 'q'));

  auto missing = c.get(Context(), pp.front->url("/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(ReverseProxy, StreamsEventsAsTheyCome) {
  ProxyPair pp;
  Client c;
  ClientRequest req;
  req.url = pp.front->url("/events");
  std::string got;
  auto res = c.stream(Context(), req, [&](std::string_view s) -> Status {
    got.append(s);
    return {};
  });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(got, "event: tick\ndata: 0\n\nevent: tick\ndata: 1\n\nevent: tick\ndata: 2\n\n");
}

TEST(ReverseProxy, CarriesWebSocketUpgradesBothWays) {
  ProxyPair pp;
  DialOptions d;
  d.subprotocols = {"x"};
  auto ws = dial(Context(), pp.front->wsUrl("/ws"), d);
  ASSERT_TRUE(ws) << ws.error().message();
  for (int i = 0; i < 20; ++i) {
    std::string msg = std::string(static_cast<size_t>(i) * 1000, 'a') + std::to_string(i);
    ASSERT_TRUE((*ws)->writeText(within(5s), msg));
    auto m = (*ws)->read(within(5s));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->data, "echo " + msg);
  }
  ASSERT_TRUE((*ws)->writeBinary(within(5s), std::string("\0\1\2", 3)));
  auto m = (*ws)->read(within(5s));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MessageType::binary);
  EXPECT_TRUE((*ws)->close(close_code::kNormal, "done"));
}

TEST(ReverseProxy, UnreachableTargetIs502) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = l->address();
  l->close();  // nothing listens there now
  auto p = ReverseProxy::create("http://" + addr);
  ASSERT_TRUE(p);
  ProxyOptions withText;
  withText.errorHandler = [](ResponseWriter& w, Request&, const Error& e) {
    error(w, "lost the target: " + e.message(), 502);
  };
  auto p2 = ReverseProxy::create("http://" + addr, withText);
  ASSERT_TRUE(p2);
  TestServer plain((*p)->handler());
  TestServer custom((*p2)->handler());
  Client c;
  auto r1 = c.get(Context(), plain.url("/"));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 502);
  EXPECT_EQ(r1->body, "");
  auto r2 = c.get(Context(), custom.url("/"));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 502);
  EXPECT_TRUE(
      r2->body.starts_with("lost the target: dial tcp " + addr + ": connect: connection refused"))
      << r2->body;

  EXPECT_FALSE(ReverseProxy::create("ftp://127.0.0.1:1"));
  EXPECT_FALSE(ReverseProxy::create("not a url"));
}

TEST(RemoveHopByHop, DropsConnectionNamedAndStandardFields) {
  Headers h{{"Connection", "keep-alive, X-A"}, {"X-A", "1"},       {"Keep-Alive", "5"},
            {"Upgrade", "websocket"},          {"Te", "trailers"}, {"X-B", "2"},
            {"Transfer-Encoding", "chunked"}};
  removeHopByHop(h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.get("X-B"), "2");
}

}  // namespace
}  // namespace base::http
