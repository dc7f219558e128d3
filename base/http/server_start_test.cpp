// Serving from the I/O threads: many listeners, no thread waiting in accept for any of them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/http/server.h"
#include "base/http/testutil.h"
#include "tests/support/eventually.h"
#include "tests/support/threads.h"

namespace base::http {
namespace {

using testing::RawClient;

struct Started {
  std::unique_ptr<Server> server;
  int port = 0;
};

Started startOne(std::atomic<int>& answered, int label) {
  auto l = Listener::listen("127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  Started s;
  s.port = l->port();
  s.server = std::make_unique<Server>([&answered, label](ResponseWriter& w, Request&) {
    ++answered;
    (void)w.write("server " + std::to_string(label));
  });
  auto st = s.server->start(std::move(*l));
  if (!st) throw std::runtime_error(st.error().message());
  return s;
}

std::string get(int port) {
  RawClient rc(port);
  if (!rc.ok()) return "(no connection)";
  if (!rc.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return "(not sent)";
  return rc.readAll(5000);
}

TEST(ServerStart, ManyListenersAnswerAndHoldNoThread) {
  std::atomic<int> answered{0};
  std::vector<Started> servers;
  servers.push_back(startOne(answered, 0));
  // The first answer starts whatever stays (the I/O threads, a handler thread).
  ASSERT_TRUE(get(servers[0].port).ends_with("server 0"));
  const size_t base = testsupport::threadsOfThisProcess();
  constexpr int kServers = 40;
  for (int i = 1; i < kServers; ++i) servers.push_back(startOne(answered, i));
  // Waiting listeners take no thread; a handler thread each may come while they answer.
  EXPECT_LE(testsupport::threadsOfThisProcess(), base);
  for (int i = 0; i < kServers; ++i) {
    std::string r = get(servers[i].port);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_TRUE(r.ends_with("server " + std::to_string(i))) << r;
  }
  EXPECT_EQ(answered.load(), kServers + 1);
}

TEST(ServerStart, ABurstOfClientsIsTakenWhole) {
  std::atomic<int> answered{0};
  Started s = startOne(answered, 7);
  // More clients waiting at once than one wake-up takes.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 150; ++i) {
    clients.push_back(std::make_unique<RawClient>(s.port));
    ASSERT_TRUE(clients.back()->ok());
  }
  for (auto& c : clients) ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (auto& c : clients) EXPECT_TRUE(c->readResponse().ends_with("server 7"));
  EXPECT_EQ(answered.load(), 150);
}

TEST(ServerStart, CloseStopsAcceptingAndServeAfterIsRefused) {
  std::atomic<int> answered{0};
  Started s = startOne(answered, 1);
  ASSERT_TRUE(get(s.port).ends_with("server 1"));
  s.server->close();
  // The listener is closed: a new client is refused or gets no answer.
  std::string after = get(s.port);
  EXPECT_EQ(after.find("HTTP/1.1 200"), std::string::npos) << after;
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto again = s.server->start(std::move(*l));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kServerClosed));
  EXPECT_EQ(answered.load(), 1);
}

TEST(ServerStart, ShutdownStopsAcceptingToo) {
  std::atomic<int> answered{0};
  Started s = startOne(answered, 2);
  ASSERT_TRUE(get(s.port).ends_with("server 2"));
  ASSERT_TRUE(s.server->shutdown(Context()));
  std::string after = get(s.port);
  EXPECT_EQ(after.find("HTTP/1.1 200"), std::string::npos) << after;
  EXPECT_EQ(answered.load(), 1);
}

}  // namespace
}  // namespace base::http
