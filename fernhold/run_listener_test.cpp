#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <thread>

#include "base/http/client.h"
#include "fernhold/service.h"

namespace fernhold {
namespace {

using namespace std::chrono_literals;

std::string readAll(std::FILE* f) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (ssize_t n; (n = pread(fileno(f), buf, sizeof buf, off)) > 0; off += n) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Fixture {
  Fixture() : log(std::tmpfile()), svc(New("runner")) {
    svc->Log = Logger(fileno(log)).with({{"service", "runner"}});
  }
  ~Fixture() { std::fclose(log); }
  std::string text() const { return readAll(log); }
  std::FILE* log;
  std::unique_ptr<Service> svc;
};

TEST(RunListener, ClosedListenerFailsWithoutHooks) {
  Fixture f;
  bool hookRan = false;
  f.svc->OnShutdown([&](const base::Context&) -> base::Status {
    hookRan = true;
    return {};
  });
  base::http::Listener closed;  // never bound
  base::Status st = f.svc->RunListener(base::Context(), std::move(closed),
                                       [](base::http::ResponseWriter&, base::http::Request&) {});
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(hookRan);
  EXPECT_EQ(f.text().find("shutting down"), std::string::npos);
}

TEST(RunListener, StopWaitsForActiveRequestThenRunsHooks) {
  Fixture f;
  auto l = base::http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  std::string url = "http://" + l->address() + "/slow";
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  std::vector<std::string> order;
  f.svc->OnShutdown([&](const base::Context&) -> base::Status {
    order.push_back(finished ? "hook-after-request" : "hook-before-request");
    return {};
  });
  auto [ctx, cancel] = base::withCancel(base::Context());
  std::optional<base::Status> result;
  std::thread serving([&, lis = std::move(*l)]() mutable {
    result = f.svc->RunListener(ctx, std::move(lis),
                                [&](base::http::ResponseWriter& w, base::http::Request&) {
                                  entered.count_down();
                                  release.wait();
                                  w.write("done");
                                  finished = true;
                                });
  });
  base::http::Client client;
  std::optional<base::Result<base::http::ClientResponse>> answer;
  std::thread requester([&] { answer = client.get(base::Context(), url); });
  entered.wait();
  cancel();
  // The request ends only once the stop has begun and is waiting for it.
  while (f.text().find("shutting down") == std::string::npos) std::this_thread::yield();
  release.count_down();
  requester.join();
  serving.join();
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message() : "no answer");
  EXPECT_EQ((*answer)->body, "done");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(order, std::vector<std::string>{"hook-after-request"});
  std::string log = f.text();
  EXPECT_NE(log.find("msg=listening service=runner addr=127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(msg="shutting down" service=runner)"), std::string::npos) << log;
}

TEST(RunListener, TerminationSignalStops) {
  Fixture f;
  auto l = base::http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::optional<base::Status> result;
  std::atomic<bool> started{false};
  std::thread serving([&, lis = std::move(*l)]() mutable {
    started = true;
    result = f.svc->RunListener(base::Context(), std::move(lis),
                                [](base::http::ResponseWriter&, base::http::Request&) {});
  });
  // The signal watch is installed as RunListener starts; wait for the first log record.
  while (f.text().find("listening") == std::string::npos) std::this_thread::sleep_for(1ms);
  ::kill(::getpid(), SIGTERM);
  serving.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

}  // namespace
}  // namespace fernhold
