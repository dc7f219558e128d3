#include "runner/internal/cdpgate/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/websocket.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_server.h"

namespace runner::cdpgate {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

base::Context within(base::Duration d) {
  auto [ctx, cancel] = base::withTimeout(base::Context(), d);
  (void)cancel;
  return ctx;
}

// A stand-in browser: reports what reached it and echoes WebSocket messages.
testsupport::LoopbackServer browserStandIn() {
  return testsupport::LoopbackServer(
      "browser stand-in", [](base::http::ResponseWriter& w, base::http::Request& r) {
        if (base::http::isWebSocketUpgrade(r)) {
          auto ws = base::http::accept(w, r);
          if (!ws) return;
          for (;;) {
            auto m = (*ws)->read(r.context());
            if (!m) return;
            if (!(*ws)->writeText(within(5s), "echo " + m->data)) return;
          }
        }
        (void)w.write(r.method() + " " + r.target() + " host=" + r.host());
      });
}

// Counts opens and closes of the browsers it hands out.
struct Opener {
  std::string cdp;
  std::optional<base::Error> fail;
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::mutex mu;
  std::vector<std::string> keys;

  OpenFunc fn() {
    return [this](const std::string& key, const std::string&) -> base::Result<Browser> {
      ++opens;
      {
        std::lock_guard lock(mu);
        keys.push_back(key);
      }
      if (fail) return base::fail(*fail);
      return Browser{cdp, [this] { ++closes; }};
    };
  }
};

base::Result<base::http::ClientResponse> get(const std::string& url,
                                             base::http::Headers headers = {}) {
  base::http::Client c;
  return c.get(within(10s), url, std::move(headers));
}

bool answers(const std::string& endpoint) { return get(endpoint + "/json/version").has_value(); }

TEST(Gate, ConcurrentOpensOfOneKeyShareOneDoor) {
  Opener o;
  Gate g(o.fn());
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i)
    ts.emplace_back([&, i] { got[i] = g.Open("k", "desk").value_or(""); });
  for (auto& t : ts) t.join();
  for (const auto& e : got) EXPECT_EQ(e, got[0]);
  EXPECT_TRUE(got[0].starts_with("http://127.0.0.1:"));
  EXPECT_NE(*g.Open("other", "desk"), got[0]);
  EXPECT_EQ(o.opens, 0) << "no browser before the first request";
}

TEST(Gate, ForwardsPathQueryAndHostUnchanged) {
  auto browser = browserStandIn();
  Opener o;
  o.cdp = "http://" + browser.address();
  Gate g(o.fn());
  auto door = g.Open("k", "desk");
  ASSERT_TRUE(door);
  base::http::Headers h;
  h.set("Host", "localhost:9222");
  auto res = get(*door + "/json/version?a=1&b=two", h);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "GET /json/version?a=1&b=two host=localhost:9222");
  ASSERT_TRUE(get(*door + "/json/list"));
  EXPECT_EQ(o.opens, 1);
}

TEST(Gate, CarriesWebSocketsBothWays) {
  auto browser = browserStandIn();
  Opener o;
  o.cdp = "http://" + browser.address();
  Gate g(o.fn());
  auto door = g.Open("k", "desk");
  ASSERT_TRUE(door);
  auto ws = base::http::dial(within(10s), "ws://" + door->substr(7) + "/devtools/browser/x");
  ASSERT_TRUE(ws) << ws.error().message();
  for (const char* m : {"one", "two"}) {
    ASSERT_TRUE((*ws)->writeText(within(5s), m));
    auto back = (*ws)->read(within(5s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->data, std::string("echo ") + m);
  }
}

TEST(Gate, AFailedOpenAnswersItsErrorForEverAndRunsOnce) {
  struct Case {
    std::string cdp;
    std::optional<base::Error> fail;
    std::string body;
  };
  for (const Case& c : {
           Case{"", base::Error("browsers are not installed"),
                "vemora could not open a browser session: browsers are not installed\n"},
           Case{"::not an address", std::nullopt, "vemora could not open a browser session: "},
       }) {
    Opener o;
    o.cdp = c.cdp;
    o.fail = c.fail;
    Gate g(o.fn());
    auto door = g.Open("k", "desk");
    ASSERT_TRUE(door);
    for (int i = 0; i < 2; ++i) {
      auto res = get(*door + "/json/version");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 502);
      EXPECT_TRUE(res->body.starts_with(c.body)) << res->body;
      EXPECT_TRUE(res->body.ends_with("\n"));
    }
    EXPECT_EQ(o.opens, 1);
  }
}

TEST(Gate, ABrowserThatIsGoneIsLost) {
  std::string dead;
  {
    auto browser = browserStandIn();
    dead = "http://" + browser.address();
  }
  for (const std::string& cdp : {dead, std::string()}) {
    Opener o;
    o.cdp = cdp;
    Gate g(o.fn());
    auto door = g.Open("k", "desk");
    ASSERT_TRUE(door);
    auto res = get(*door + "/json/version");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_TRUE(res->body.starts_with("vemora lost the browser session: ")) << res->body;
  }
}

TEST(Gate, RekeyRefilesTheDoorAndItsOwner) {
  auto browser = browserStandIn();
  Opener o;
  o.cdp = "http://" + browser.address();
  Gate g(o.fn());
  auto door = g.Open("pending:x", "desk");
  ASSERT_TRUE(door);
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"pending:x", "pending:x"}, {"", "t1"}, {"pending:x", ""}, {"nothing", "t1"}}) {
    g.Rekey(from, to);
    EXPECT_EQ(*g.Open("pending:x", "desk"), *door) << from << " -> " << to;
  }
  g.Rekey("pending:x", "t1");
  EXPECT_EQ(*g.Open("t1", "desk"), *door);
  EXPECT_NE(*g.Open("pending:x", "desk"), *door);
  ASSERT_TRUE(get(*door + "/"));
  std::lock_guard lock(o.mu);
  EXPECT_EQ(o.keys, std::vector<std::string>{"t1"});
}

TEST(Gate, RekeyOntoATakenKeyClosesTheMovedDoor) {
  auto browser = browserStandIn();
  Opener o;
  o.cdp = "http://" + browser.address();
  Gate g(o.fn());
  auto kept = g.Open("t1", "desk");
  auto moved = g.Open("pending", "desk");
  ASSERT_TRUE(kept && moved);
  g.Rekey("pending", "t1");
  EXPECT_EQ(*g.Open("t1", "desk"), *kept);
  EXPECT_TRUE(eventually([&] { return !answers(*moved); }));
  EXPECT_TRUE(answers(*kept));
}

TEST(Gate, CloseStopsTheDoorAndEndsItsBrowser) {
  auto browser = browserStandIn();
  Opener o;
  o.cdp = "http://" + browser.address();
  Gate g(o.fn());
  g.Close("none");
  auto door = g.Open("t1", "desk");
  ASSERT_TRUE(door);
  ASSERT_TRUE(answers(*door));
  g.Close("t1");
  EXPECT_TRUE(eventually([&] { return o.closes == 1; }));
  EXPECT_FALSE(answers(*door));
  // A door that never opened a browser has none to end.
  auto idle = g.Open("t2", "desk");
  ASSERT_TRUE(idle);
  g.Close("t2");
  EXPECT_TRUE(eventually([&] { return !answers(*idle); }));
  EXPECT_EQ(o.opens, 1);
  EXPECT_EQ(o.closes, 1);
}

TEST(Gate, ADoorClosedWhileItsBrowserStartsEndsThatBrowser) {
  std::atomic<bool> go{false};
  std::atomic<int> closes{0};
  std::atomic<bool> entered{false};
  Gate g([&](const std::string&, const std::string&) -> base::Result<Browser> {
    entered = true;
    while (!go) std::this_thread::sleep_for(1ms);
    return Browser{"http://127.0.0.1:1", [&] { ++closes; }};
  });
  auto door = g.Open("t1", "desk");
  ASSERT_TRUE(door);
  std::thread req([&] { (void)get(*door + "/json/version"); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  g.Close("t1");
  go = true;
  req.join();
  EXPECT_TRUE(eventually([&] { return closes == 1; }));
}

}  // namespace
}  // namespace runner::cdpgate
