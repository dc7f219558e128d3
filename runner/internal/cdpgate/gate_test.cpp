#include "runner/internal/cdpgate/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_browser.h"

namespace runner::cdpgate {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

base::Context within(base::Duration d) {
  auto [ctx, cancel] = base::withTimeout(base::Context(), d);
  (void)cancel;
  return ctx;
}

// Counts opens and closes of the stand-in browsers it hands out.
struct Opener {
  std::optional<base::Error> fail;
  std::atomic<bool> gone{false};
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
      return Browser{[this](const std::string& target, browserpool::DevToolsSink sink)
                         -> base::Result<std::unique_ptr<browserpool::DevTools>> {
                       if (gone) return base::fail(base::Error(browserpool::ErrNoSession));
                       if (target == "missing") {
                         return base::fail(base::Error("No target with given id found"));
                       }
                       return std::unique_ptr<browserpool::DevTools>(
                           new testsupport::FakeDevTools(target, std::move(sink)));
                     },
                     [this] { ++closes; }};
    };
  }
};

base::Result<base::http::ClientResponse> send(const std::string& method, const std::string& url,
                                              base::http::Headers headers = {}) {
  base::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  return base::http::Client().send(within(10s), req);
}

base::Result<base::http::ClientResponse> get(const std::string& url,
                                             base::http::Headers headers = {}) {
  return send("GET", url, std::move(headers));
}

bool answers(const std::string& endpoint) {
  auto r = get(endpoint + "/json/version");
  return r && r->status == 200;
}

// "http://127.0.0.1:<port>/<secret>" as the address and the secret.
std::pair<std::string, std::string> partsOf(const std::string& endpoint) {
  std::string rest = endpoint.substr(7);
  size_t slash = rest.find('/');
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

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

// Another account of the machine reaches the door's port but not its secret; a page of another
// site reaches it under its own name.
TEST(Gate, RefusesClientsWithoutItsSecretOrUnderAnotherName) {
  Opener o;
  Gate g(o.fn());
  auto door = g.Open("k", "desk");
  ASSERT_TRUE(door);
  auto [address, secret] = partsOf(*door);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_NE(*g.Open("other", "desk"), "http://" + address + "/" + secret);
  base::http::Headers rebound{{"Host", "attacker.example:" + address.substr(10)}};
  struct Case {
    std::string url;
    base::http::Headers headers;
  } cases[] = {
      {"http://" + address + "/json/version", {}},
      {"http://" + address + "/", {}},
      {"http://" + address + "/" + secret.substr(1) + "/json/version", {}},
      {"http://" + address + "/" + secret + "0/json/version", {}},
      {"http://" + address + "/" + std::string(64, '0') + "/json/version", {}},
      {"http://" + address + "/x/" + secret + "/json/version", {}},
      {*door + "/json/version", rebound},
      {*door + "/json/list", base::http::Headers{{"Host", "10.0.0.1"}}},
  };
  for (const auto& c : cases) {
    auto res = get(c.url, c.headers);
    ASSERT_TRUE(res) << c.url;
    EXPECT_EQ(res->status, 403) << c.url << ": " << res->body;
    EXPECT_EQ(res->body.find(secret), std::string::npos);
  }
  base::http::HandshakeResponse refused;
  auto ws = base::http::dial(within(10s), "ws://" + address + "/devtools/browser/x", {}, &refused);
  EXPECT_FALSE(ws);
  EXPECT_EQ(refused.status, 403);
  base::http::DialOptions rebinding;
  rebinding.headers = rebound;
  ws = base::http::dial(within(10s), "ws://" + door->substr(7) + "/devtools/browser/x", rebinding,
                        &refused);
  EXPECT_FALSE(ws);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(o.opens, 0) << "a refused client opened a browser";

  auto res = get(*door + "/json/version", base::http::Headers{{"Host", "localhost:9222"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(o.opens, 1);
}

TEST(Gate, AnswersTheHttpSideFromTheBrowser) {
  Opener o;
  Gate g(o.fn());
  auto door = g.Open("k", "desk");
  ASSERT_TRUE(door);
  auto [address, secret] = partsOf(*door);
  base::http::Headers h{{"Host", "localhost:9222"}};
  const std::string ws = "ws://localhost:9222/" + secret;

  auto version = get(*door + "/json/version", h);
  ASSERT_TRUE(version);
  ASSERT_EQ(version->status, 200) << version->body;
  auto v = base::json::parse(version->body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["Browser"], "FakeChrome/1.0");
  EXPECT_EQ((*v)["Protocol-Version"], "1.3");
  EXPECT_EQ((*v)["User-Agent"], "FakeAgent");
  EXPECT_EQ((*v)["webSocketDebuggerUrl"], ws + "/devtools/browser/browser-1");

  for (const char* list : {"/json", "/json/list"}) {
    auto l = get(*door + list, h);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->status, 200) << l->body;
    auto targets = base::json::parse(l->body);
    ASSERT_TRUE(targets && targets->is_array() && targets->size() == 1u) << l->body;
    EXPECT_EQ((*targets)[0]["id"], "page-1");
    EXPECT_EQ((*targets)[0]["type"], "page");
    EXPECT_EQ((*targets)[0]["webSocketDebuggerUrl"], ws + "/devtools/page/page-1");
  }
  // Without a Host the door names itself.
  auto self = get(*door + "/json/list");
  ASSERT_TRUE(self);
  EXPECT_NE(self->body.find("ws://" + address + "/" + secret + "/devtools/page/page-1"),
            std::string::npos)
      << self->body;

  auto made = get(*door + "/json/new?about:blank", h);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 405);
  made = send("PUT", *door + "/json/new?about:blank", h);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  EXPECT_EQ(base::json::parse(made->body).value()["id"], "page-2");

  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/json/activate/page-1", 200, "Target activated\n"},
      {"/json/close/page-1", 200, "Target is closing\n"},
      {"/json/close/nope", 404, "No such target id: nope\n"},
      {"/json/protocol", 404, "vemora: no DevTools answer at /json/protocol\n"},
  };
  for (const auto& c : cases) {
    auto res = get(*door + c.path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
  EXPECT_EQ(o.opens, 1);
}

TEST(Gate, CarriesDevToolsSocketsBothWays) {
  Opener o;
  Gate g(o.fn());
  auto door = g.Open("k", "desk");
  ASSERT_TRUE(door);
  struct Case {
    std::string path;
    std::string target;
  } cases[] = {{"/devtools/browser/browser-1", ""}, {"/devtools/page/page-1", "page-1"}};
  for (const auto& c : cases) {
    auto ws = base::http::dial(within(10s), "ws://" + door->substr(7) + c.path);
    ASSERT_TRUE(ws) << ws.error().message();
    for (const char* m : {R"({"id":1,"method":"Runtime.enable"})",
                          R"({"id":2,"method":"Runtime.evaluate","sessionId":"S1"})"}) {
      ASSERT_TRUE((*ws)->writeText(within(5s), m));
      auto back = (*ws)->read(within(5s));
      ASSERT_TRUE(back) << back.error().message();
      auto a = base::json::parse(back->data);
      ASSERT_TRUE(a) << back->data;
      EXPECT_EQ((*a)["result"]["target"], c.target);
      EXPECT_EQ(a->contains("sessionId"), std::string(m).find("S1") != std::string::npos);
    }
    (*ws)->closeNow();
  }
  base::http::HandshakeResponse refused;
  auto ws =
      base::http::dial(within(10s), "ws://" + door->substr(7) + "/devtools/worker/x", {}, &refused);
  EXPECT_FALSE(ws);
  EXPECT_EQ(refused.status, 404);
}

// A failed open is the answer of that request only: the browsers may be installed, or a place in
// the pool free, by the next one.
TEST(Gate, AFailedOpenIsTriedAgainByTheNextRequest) {
  Opener o;
  o.fail = base::Error("browsers are not installed");
  Gate g(o.fn());
  auto door = g.Open("k", "desk");
  ASSERT_TRUE(door);
  for (int i = 0; i < 2; ++i) {
    auto res = get(*door + "/json/version");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(res->body, "vemora could not open a browser session: browsers are not installed\n");
  }
  EXPECT_EQ(o.opens, 2);
  o.fail.reset();
  EXPECT_TRUE(answers(*door));
  EXPECT_TRUE(answers(*door));
  EXPECT_EQ(o.opens, 3);
}

// A browser closed behind the door's back is lost for that request; the next opens another.
TEST(Gate, ABrowserThatIsGoneIsLostAndReplaced) {
  Opener o;
  Gate g(o.fn());
  auto door = g.Open("k", "desk");
  ASSERT_TRUE(door);
  ASSERT_TRUE(answers(*door));
  o.gone = true;
  auto res = get(*door + "/json/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "vemora lost the browser session: no such browser session\n");
  EXPECT_EQ(o.closes, 1);
  o.gone = false;
  EXPECT_TRUE(answers(*door));
  EXPECT_EQ(o.opens, 2);
}

// A socket to a page that is not there ends that socket and leaves the browser be.
TEST(Gate, ASocketToAMissingPageKeepsTheBrowser) {
  Opener o;
  Gate g(o.fn());
  auto door = g.Open("k", "desk");
  ASSERT_TRUE(door);
  auto ws = base::http::dial(within(10s), "ws://" + door->substr(7) + "/devtools/page/missing");
  if (ws) {
    EXPECT_FALSE((*ws)->read(within(10s)));
  }
  EXPECT_TRUE(answers(*door));
  EXPECT_EQ(o.opens, 1);
  EXPECT_EQ(o.closes, 0);
}

TEST(Gate, RekeyRefilesTheDoorAndItsOwner) {
  Opener o;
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
  ASSERT_TRUE(answers(*door));
  std::lock_guard lock(o.mu);
  EXPECT_EQ(o.keys, std::vector<std::string>{"t1"});
}

TEST(Gate, RekeyOntoATakenKeyClosesTheMovedDoor) {
  Opener o;
  Gate g(o.fn());
  auto kept = g.Open("t1", "desk");
  auto moved = g.Open("pending", "desk");
  ASSERT_TRUE(kept && moved);
  g.Rekey("pending", "t1");
  EXPECT_EQ(*g.Open("t1", "desk"), *kept);
  EXPECT_TRUE(eventually([&] { return !get(*moved + "/json/version"); }));
  EXPECT_TRUE(answers(*kept));
}

TEST(Gate, CloseStopsTheDoorAndEndsItsBrowser) {
  Opener o;
  Gate g(o.fn());
  g.Close("none");
  auto door = g.Open("t1", "desk");
  ASSERT_TRUE(door);
  ASSERT_TRUE(answers(*door));
  g.Close("t1");
  EXPECT_TRUE(eventually([&] { return o.closes == 1; }));
  EXPECT_FALSE(get(*door + "/json/version"));
  // A door that never opened a browser has none to end.
  auto idle = g.Open("t2", "desk");
  ASSERT_TRUE(idle);
  g.Close("t2");
  EXPECT_TRUE(eventually([&] { return !get(*idle + "/json/version"); }));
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
    return Browser{
        [](const std::string&,
           browserpool::DevToolsSink) -> base::Result<std::unique_ptr<browserpool::DevTools>> {
          return base::fail(base::Error(browserpool::ErrNoSession));
        },
        [&] { ++closes; }};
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
