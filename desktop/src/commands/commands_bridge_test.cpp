// The bridge commands as a page calls them through the command table: arguments, managed state,
// channels and answers.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/websocket.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/runner_bridge/bridge_state.h"
#include "desktop/src/runner_bridge/bridge_test_util.h"
#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_runner.h"

namespace desktop::runner_bridge {
namespace {

using shell::Json;

class BridgeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    shell::Builder b;
    b.invokeHandler(
        [this](const shell::Invoke& call) { return commands::dispatch_command(*app, call); });
    app = std::make_unique<shell::HeadlessApp>(
        b, shell::testing::mainWindowConfig(shell::Page::local("index.html")));
    ASSERT_TRUE(app->start());
  }
  void manage() {
    app->states().manage(
        std::shared_ptr<runner_link::RunnerState>(testing::runnerAt(fake.address())));
    app->states().manage(std::make_shared<BridgeState>());
  }

  shell::HeadlessApp::Answer call(const std::string& command, Json args) {
    auto a = app->invoke("main", command, std::move(args));
    EXPECT_TRUE(a) << command << ": " << (a ? "" : a.error().message());
    return a ? *a : shell::HeadlessApp::Answer{};
  }
  // Messages the page received on one channel.
  std::vector<Json> channel(uint32_t id) {
    std::vector<Json> out;
    auto view = app->webview("main");
    for (const auto& m : view->messages) {
      if (m.value("kind", "") == "channel" && m.value("id", 0u) == id) out.push_back(m["message"]);
    }
    return out;
  }

  testsupport::FakeRunner fake;
  std::unique_ptr<shell::HeadlessApp> app;
};

TEST_F(BridgeCommandsTest, ArgumentErrorsComeBeforeTheBody) {
  manage();
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"runner_socket_close", Json::object(),
       "invalid args `id` for command `runner_socket_close`: command runner_socket_close missing "
       "required key id"},
      {"runner_stream_close", Json{{"id", -1}},
       "invalid args `id` for command `runner_stream_close`: invalid value: integer `-1`, "
       "expected u32"},
      {"runner_stream_close", Json{{"id", 4294967296}},
       "invalid args `id` for command `runner_stream_close`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"runner_stream_close", Json{{"id", 1.5}},
       "invalid args `id` for command `runner_stream_close`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"runner_socket_send", Json{{"id", 1}, {"data", "x"}, {"binary", "yes"}},
       "invalid args `binary` for command `runner_socket_send`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"runner_stream_open", Json{{"path", nullptr}, {"onEvent", "__CHANNEL__:1"}},
       "invalid args `path` for command `runner_stream_open`: invalid type: null, expected a "
       "string"},
      {"runner_stream_open", Json{{"path", "/other"}, {"onEvent", 5}},
       "invalid args `onEvent` for command `runner_stream_open`: invalid type: integer `5`, "
       "expected a string"},
      {"runner_socket_open", Json{{"path", "/ws"}, {"onEvent", "chan"}},
       "invalid channel value `chan`, expected a string in the `__CHANNEL__:ID` format"},
      {"runner_fetch", Json{{"request", Json{{"path", "/healthz"}}}},
       "invalid args `request` for command `runner_fetch`: missing field `method`"},
      {"runner_fetch",
       Json{{"request", Json{{"method", "GET"}, {"path", "/healthz"}, {"body", 1}}}},
       "invalid args `request` for command `runner_fetch`: invalid type: integer `1`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, c.error) << c.command;
  }
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(app->states().state<BridgeState>().next_id.load(), 0u);
}

TEST_F(BridgeCommandsTest, WithoutManagedStateTheBodyDoesNotRun) {
  auto a = call("runner_stream_close", Json{{"id", 1}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value,
            "state not managed for field `bridge` on command `runner_stream_close`. You must call "
            "`.manage()` before using this command");
  auto f = call("runner_fetch", Json{{"request", Json{{"method", "GET"}, {"path", "/healthz"}}}});
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.value,
            "state not managed for field `state` on command `runner_fetch`. You must call "
            "`.manage()` before using this command");
}

TEST_F(BridgeCommandsTest, FetchAnswersLaterAndStreamEventsReachTheChannel) {
  manage();
  fake.always("/healthz", {200, R"({"ok":true})"});
  fake.always("/runs/r1/stream", {200, "data: x\n\n", "text/event-stream"});
  auto f = call("runner_fetch", Json{{"request", Json{{"method", "get"},
                                                      {"path", "/healthz"},
                                                      {"contentType", nullptr},
                                                      {"body", nullptr},
                                                      {"extra", 1}}}});
  ASSERT_TRUE(f.ok) << f.value;
  EXPECT_EQ(shell::jsonText(f.value),
            R"({"status":200,"contentType":"application/json","body":"eyJvayI6dHJ1ZX0="})");

  auto refused = call("runner_fetch", Json{{"request", Json{{"method", "get"}, {"path", "/x"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Path not allowed by the Vemora bridge: /x");

  auto id =
      call("runner_stream_open", Json{{"path", "/runs/r1/stream"}, {"onEvent", "__CHANNEL__:9"}});
  ASSERT_TRUE(id.ok) << id.value;
  EXPECT_EQ(id.value, 1);
  ASSERT_TRUE(testsupport::eventually([&] { return channel(9).size() == 2; }));
  auto events = channel(9);
  EXPECT_EQ(shell::jsonText(events[0]), R"({"kind":"chunk","data":"ZGF0YTogeAoK"})");
  EXPECT_EQ(shell::jsonText(events[1]), R"({"kind":"close","reason":"stream ended"})");
  auto closed = call("runner_stream_close", Json{{"id", 1}});
  EXPECT_TRUE(closed.ok);
  EXPECT_TRUE(closed.value.is_null());

  auto gone = call("runner_socket_send", Json{{"id", 5}, {"data", "x"}, {"binary", false}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, "That terminal session is gone");
}

// A provider's status that takes seconds must not hold the terminal's keystrokes: every socket
// message is taken while the status call still waits for its answer, and reaches the runner.
TEST_F(BridgeCommandsTest, KeystrokesPassASlowStatusCall) {
  manage();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake.on("/companion/status", [released](int) {
    released.wait_for(std::chrono::seconds(3));
    return testsupport::FakeRunner::Answer{200, R"({"ok":true})"};
  });
  // Shared with the socket's handler, which may end after the test body.
  struct Received {
    std::mutex mu;
    std::vector<std::string> messages;
  };
  auto got = std::make_shared<Received>();
  fake.raw("/ws", [got](base::http::ResponseWriter& w, base::http::Request& r) {
    auto ws = base::http::accept(w, r);
    if (!ws) return;
    auto [ctx, cancel] = base::withTimeout(base::Context(), std::chrono::seconds(20));
    for (;;) {
      auto m = (*ws)->read(ctx);
      if (!m) return;
      std::lock_guard lock(got->mu);
      got->messages.push_back(m->data);
    }
  });
  auto id = call("runner_socket_open", Json{{"path", "/ws"}, {"onEvent", "__CHANNEL__:4"}});
  ASSERT_TRUE(id.ok) << id.value;
  ASSERT_TRUE(testsupport::eventually([&] {
    for (const auto& e : channel(4)) {
      if (e["kind"] == "open") return true;
    }
    return false;
  }));

  auto status = std::async(std::launch::async, [&] { return call("companion_status", {}); });
  ASSERT_TRUE(testsupport::eventually([&] { return fake.count("/companion/status") == 1; }));
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    sent.push_back("key " + std::to_string(i));
    auto a = call("runner_socket_send",
                  Json{{"id", id.value}, {"data", sent.back()}, {"binary", false}});
    ASSERT_TRUE(a.ok) << a.value;
  }
  // Every send was taken while the status call still waits; the relay then delivers them.
  bool statusWaiting = status.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(statusWaiting) << "the socket messages waited for the status call";
  EXPECT_TRUE(testsupport::eventually([&] {
    std::lock_guard lock(got->mu);
    return got->messages.size() == sent.size();
  }));
  {
    std::lock_guard lock(got->mu);
    EXPECT_EQ(got->messages, sent);
  }
  EXPECT_TRUE(status.get().ok);
  call("runner_socket_close", Json{{"id", id.value}});
}

}  // namespace
}  // namespace desktop::runner_bridge
