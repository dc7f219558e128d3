// The gate in front of a real Chromium from the pool: the DevTools answers name the door, the
// DevTools socket works through it, and closing the door ends the browser.

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "runner/internal/browserpool/playwright.h"
#include "runner/internal/cdpgate/gate.h"
#include "tests/support/chromium.h"
#include "tests/support/eventually.h"

namespace runner::cdpgate {
namespace {

using namespace std::chrono_literals;

base::Context inTime(base::Duration d) {
  auto [ctx, cancel] = base::withTimeout(base::Context(), d);
  (void)cancel;
  return ctx;
}

TEST(GateChromium, ADoorIsTheBrowsersDevToolsEndpoint) {
  testsupport::ChromiumHome home;
  VEMORA_NEED_CHROMIUM(home);
  auto pool = std::make_shared<browserpool::Pool>(
      std::make_shared<browserpool::PlaywrightDriver>(
          home.path() + "/profiles", browserpool::Places{home.browsers(), home.driver()},
          testsupport::ChromiumHome::hostScript()),
      2, nullptr);
  {
    Gate g([pool](const std::string& key, const std::string& desk) -> base::Result<Browser> {
      auto s = pool->Open(base::Context(), {"agent:" + key, desk, 0, 0});
      if (!s) return base::fail(s.error());
      return Browser{s->cdp, [pool, id = s->id] { (void)pool->Close(base::Context(), id); }};
    });
    auto door = g.Open("t1", "desk");
    ASSERT_TRUE(door);
    auto version = base::http::Client().get(inTime(60s), *door + "/json/version");
    ASSERT_TRUE(version) << version.error().message();
    ASSERT_EQ(version->status, 200) << version->body;
    auto v = base::json::parse(version->body);
    ASSERT_TRUE(v);
    std::string socket = (*v)["webSocketDebuggerUrl"].get<std::string>();
    EXPECT_TRUE(socket.starts_with("ws://" + door->substr(7) + "/devtools/browser/")) << socket;
    auto sessions = pool->List();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].owner, "agent:t1");
    EXPECT_EQ(sessions[0].purpose, "desk");

    auto ws = base::http::dial(inTime(20s), socket);
    ASSERT_TRUE(ws) << ws.error().message();
    ASSERT_TRUE((*ws)->writeText(inTime(10s), R"({"id":1,"method":"Browser.getVersion"})"));
    auto answer = (*ws)->read(inTime(20s));
    ASSERT_TRUE(answer) << answer.error().message();
    auto a = base::json::parse(answer->data);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["id"], 1);
    EXPECT_TRUE((*a)["result"]["product"].get<std::string>().find("Chrome") != std::string::npos)
        << answer->data;
    (*ws)->closeNow();

    g.Close("t1");
    EXPECT_TRUE(testsupport::eventually([&] { return pool->List().empty(); }));
  }
  pool->CloseAll(base::Context());
}

}  // namespace
}  // namespace runner::cdpgate
