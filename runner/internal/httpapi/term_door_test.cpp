// A terminal of a server with browser sessions gets a DevTools door in VEMORA_CDP; the door opens
// a pool session on its first request, and ending the terminal closes both.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/websocket.h"
#include "runner/internal/browserpool/pool.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_browser.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

const std::string kDoorToken(64, 't');

base::Context within(base::Duration d) {
  auto [ctx, cancel] = base::withTimeout(base::Context(), d);
  (void)cancel;
  return ctx;
}

TEST(TermDoor, AShellSeesItsDoorAndEndingTheTerminalClosesIt) {
  testsupport::TempDir dir;
  ASSERT_TRUE(base::fs::makeDirAll(dir.path() + "/ws/w1"));
  testsupport::ScopedEnv env;
  // The shell's home, in the environment it inherits.
  env.set("HOME", dir.path());
  auto driver = std::make_shared<testsupport::FakeBrowserDriver>();
  auto pool = std::make_shared<browserpool::Pool>(driver, 3, nullptr);
  auto manager = std::make_shared<workspace::Manager>(dir.path() + "/ws");
  manager->Env = base::Environment({{"SHELL", "/bin/sh"}});
  auto server = NewServer(manager, kDoorToken, {}, nullptr, {WithBrowserSessions(pool)});
  base::http::Mux mux;
  server->Register(mux);
  testsupport::LoopbackServer api("api", [&mux](auto& w, auto& r) { mux.serveHTTP(w, r); });
  base::http::Headers bearer{{"Authorization", "Bearer " + kDoorToken}};

  base::http::DialOptions dial;
  dial.headers = bearer;
  auto ws = base::http::dial(
      within(20s), "ws://" + api.address() + "/workspaces/w1/term?cmd=shell&hello=1", dial);
  ASSERT_TRUE(ws) << ws.error().message();
  auto hello = (*ws)->read(within(20s));
  ASSERT_TRUE(hello);
  std::string sid = base::json::parse(hello->data).value()["sid"].get<std::string>();
  ASSERT_TRUE((*ws)->writeBinary(within(5s), "echo \"cdp=[$VEMORA_CDP]\"\n"));
  std::string seen;
  auto ctx = within(20s);
  std::string door;
  while (door.empty()) {
    auto m = (*ws)->read(ctx);
    ASSERT_TRUE(m) << seen;
    seen += m->data;
    auto at = seen.find("cdp=[http://");
    if (at == std::string::npos) continue;
    auto end = seen.find(']', at);
    if (end != std::string::npos) door = seen.substr(at + 5, end - at - 5);
  }
  ASSERT_TRUE(door.starts_with("http://127.0.0.1:")) << seen;
  EXPECT_TRUE(pool->List().empty()) << "no browser before the door is used";

  base::http::Client client;
  // The door's address holds its secret; without it the door opens nothing.
  std::string bare = door.substr(0, door.find('/', 7));
  ASSERT_GT(door.size(), bare.size() + 32) << door;
  auto refused = client.get(within(10s), bare + "/json/version");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(pool->List().empty());
  auto version = client.get(within(10s), door + "/json/version");
  ASSERT_TRUE(version) << version.error().message();
  ASSERT_EQ(version->status, 200) << version->body;
  auto v = base::json::parse(version->body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["Browser"], "FakeChrome/1.0");
  EXPECT_EQ((*v)["webSocketDebuggerUrl"], "ws://" + door.substr(7) + "/devtools/browser/browser-1");
  auto sessions = pool->List();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].owner, "agent:" + sid);
  EXPECT_EQ(sessions[0].purpose, "");

  base::http::ClientRequest del;
  del.method = "DELETE";
  del.url = "http://" + api.address() + "/workspaces/w1/terms/" + sid;
  del.headers = bearer;
  auto closed = client.send(within(10s), del);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 200) << closed->body;
  EXPECT_TRUE(eventually([&] { return pool->List().empty(); }));
  EXPECT_FALSE(client.get(within(5s), door + "/json/version"));
  api.close();
}

}  // namespace
}  // namespace runner::httpapi
