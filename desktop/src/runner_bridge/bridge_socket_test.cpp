#include "desktop/src/runner_bridge/bridge_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/http/websocket.h"
#include "desktop/src/runner_bridge/bridge_stream.h"
#include "desktop/src/runner_bridge/bridge_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_runner.h"

namespace desktop::runner_bridge {
namespace {

using namespace std::chrono_literals;
using base::http::MessageType;
using testing::Events;
using testing::runnerAt;

base::Context limited(base::Duration d) {
  auto [ctx, cancel] = base::withTimeout(base::Context(), d);
  (void)cancel;
  return ctx;
}

// A runner socket the test scripts: what it does after the upgrade, and what it saw.
struct SocketRunner {
  using Script = std::function<void(base::http::WebSocket&, base::http::Request&)>;
  std::mutex mu;
  std::vector<std::string> received;  // "text:..." or "binary:<hex>"
  std::optional<base::http::CloseStatus> peerClose;
  std::atomic<bool> ended{false};
  // Last, so it is stopped first: its handler writes the members above.
  testsupport::FakeRunner fake;

  explicit SocketRunner(Script script) {
    fake.raw("/ws", [this, script](base::http::ResponseWriter& w, base::http::Request& r) {
      auto ws = base::http::accept(w, r);
      if (!ws) return;
      script(**ws, r);
      ended = true;
    });
  }
  // Reads the page's messages until the bridge closes.
  void readAll(base::http::WebSocket& ws) {
    for (;;) {
      auto m = ws.read(limited(20s));
      std::lock_guard lock(mu);
      if (!m) {
        peerClose = ws.closeStatus();
        return;
      }
      received.push_back((m->type == MessageType::text ? "text:" : "binary:") +
                         base::hexEncode(m->data));
    }
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return received;
  }
};

TEST(BridgeSocket, TokenInTheQuery) {
  struct Case {
    std::string path, token, want;
  };
  for (const auto& c : std::vector<Case>{
           {"/ws", "tk", "/ws?token=tk"},
           {"/workspaces/w1/term?cmd=shell", "tk", "/workspaces/w1/term?cmd=shell&token=tk"},
           {"/ws?mytoken=abc", "tk", "/ws?mytoken=abc"},
           {"/ws?token=other", "tk", "/ws?token=other"},
           {"/ws?x=1", "", "/ws?x=1"},
       }) {
    EXPECT_EQ(socket_address_path(c.path, c.token), c.want) << c.path;
  }
}

TEST(BridgeSocket, RunnerMessagesReachThePageAndPageMessagesTheRunner) {
  SocketRunner runner([&](base::http::WebSocket& ws, base::http::Request&) {
    (void)ws.writeText(limited(5s), "hello");
    (void)ws.writeBinary(limited(5s), std::string("\x00\xff", 2));
    (void)ws.writeBinary(limited(5s), "");
    runner.readAll(ws);
  });
  // The switch counts by being there, empty too.
  auto state = runnerAt(runner.fake.address(), "sock-token", {{"VEMORA_BRIDGE_DEBUG", ""}});
  Events ev;
  BridgeState bridge;
  ::testing::internal::CaptureStderr();
  auto id = open_runner_socket(*state, bridge, "/ws?x=1", ev.sink());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bridge: WS /ws?x=1\n");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(ev.waitFor("binary", 2));
  auto all = ev.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(shell::jsonText(all[0]), R"({"kind":"open"})");
  EXPECT_EQ(shell::jsonText(all[1]), R"({"kind":"text","data":"hello"})");
  EXPECT_EQ(shell::jsonText(all[2]), R"({"kind":"binary","data":"AP8="})");
  EXPECT_EQ(shell::jsonText(all[3]), R"({"kind":"binary","data":""})");

  // Text goes as it is, even when it looks like base64 without padding.
  ASSERT_TRUE(send_runner_socket(bridge, *id, "aGk", false));
  ASSERT_TRUE(send_runner_socket(bridge, *id, "AP8=", true));
  EXPECT_EQ(send_runner_socket(bridge, *id, "AP8", true),
            std::unexpected(std::string("Socket payload was not valid base64")));
  EXPECT_EQ(send_runner_socket(bridge, 999, "AP8", true),
            std::unexpected(std::string("Socket payload was not valid base64")));
  EXPECT_EQ(send_runner_socket(bridge, 999, "AP8=", true),
            std::unexpected(std::string("That terminal session is gone")));
  ASSERT_TRUE(testsupport::eventually([&] { return runner.got().size() == 2; }));
  close_runner_socket(bridge, *id);
  close_runner_socket(bridge, *id);
  ASSERT_TRUE(ev.waitFor("close"));
  EXPECT_EQ(ev.closeReason(), "closed by the page");
  EXPECT_EQ(ev.all().back()["kind"], "close");
  EXPECT_EQ(runner.got(), (std::vector<std::string>{"text:61476b", "binary:00ff"}));
  ASSERT_TRUE(testsupport::eventually([&] { return runner.ended.load(); }));
  {
    std::lock_guard lock(runner.mu);
    ASSERT_TRUE(runner.peerClose);
    EXPECT_EQ(runner.peerClose->code, base::http::close_code::kNoStatus);
  }
  EXPECT_EQ(send_runner_socket(bridge, *id, "x", false),
            std::unexpected(std::string("That terminal session is gone")));

  auto seen = runner.fake.seen().at(0);
  EXPECT_EQ(seen.query, "x=1&token=sock-token");
  EXPECT_EQ(seen.authorization, "Bearer sock-token");
}

TEST(BridgeSocket, HowTheRunnerEndsItNamesTheReason) {
  struct Case {
    std::string name;
    std::function<void(base::http::WebSocket&)> end;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"1000", [](auto& ws) { (void)ws.close(1000, "bye"); }, "closed by the runner"},
      {"1001", [](auto& ws) { (void)ws.close(1001, ""); }, "closed by the runner"},
      {"1011", [](auto& ws) { (void)ws.close(1011, "oops"); }, "closed by the runner"},
      {"none", [](auto& ws) { (void)ws.close(base::http::close_code::kNoStatus, ""); },
       "closed by the runner"},
      {"1008", [](auto& ws) { (void)ws.close(1008, "another viewer"); }, "taken over"},
      {"reset", [](auto& ws) { ws.closeNow(); }, "socket error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketRunner runner([&](base::http::WebSocket& ws, base::http::Request&) {
      (void)ws.writeText(limited(5s), "before");
      c.end(ws);
    });
    auto state = runnerAt(runner.fake.address());
    Events ev;
    BridgeState bridge;
    ASSERT_TRUE(open_runner_socket(*state, bridge, "/ws", ev.sink()));
    ASSERT_TRUE(ev.waitFor("close"));
    EXPECT_TRUE(ev.closeReason().starts_with(c.reason)) << ev.closeReason();
    if (c.name != "reset") {
      EXPECT_EQ(ev.closeReason(), c.reason);
    }
    auto all = ev.all();
    EXPECT_EQ(all.front()["kind"], "open");
    EXPECT_EQ(all.back()["kind"], "close");
    EXPECT_EQ(ev.count("close"), 1u);
  }
}

TEST(BridgeSocket, OpenFailures) {
  Events ev;
  BridgeState bridge;
  auto nobody = runnerAt(testing::freeAddress());
  auto refused = open_runner_socket(*nobody, bridge, "/ws", ev.sink());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Local runner socket failed: ")) << refused.error();

  EXPECT_EQ(open_runner_socket(*nobody, bridge, "/other", ev.sink()),
            std::unexpected(std::string("Path not allowed by the Vemora bridge: /other")));

  // With a token of its own in the path, the runner token only goes into the header.
  auto badToken = runnerAt(testing::freeAddress(), "bad\x7ftoken");
  EXPECT_EQ(open_runner_socket(*badToken, bridge, "/ws?token=given", ev.sink()),
            std::unexpected(std::string("Runner token is not a valid header")));
  auto badAddress = open_runner_socket(*badToken, bridge, "/ws", ev.sink());
  ASSERT_FALSE(badAddress);
  EXPECT_TRUE(badAddress.error().starts_with("Local runner socket failed: ")) << badAddress.error();

  EXPECT_EQ(bridge.next_id.load(), 0u);
  EXPECT_TRUE(ev.all().empty());
}

TEST(BridgeSocket, ASilentRunnerFailsTheOpenWithinTheLimit) {
  Events ev;
  BridgeState bridge;
  // A runner that takes the connection and never answers the upgrade.
  auto silent = base::http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(silent);
  auto quiet = runnerAt(silent->address());
  bridge.socket_connect_limit = 300ms;
  auto timedOut = open_runner_socket(*quiet, bridge, "/ws", ev.sink());
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().starts_with("Local runner socket failed: ")) << timedOut.error();
  EXPECT_NE(timedOut.error().find("timeout"), std::string::npos) << timedOut.error();
  EXPECT_EQ(timedOut.error().find("tok-123"), std::string::npos) << timedOut.error();
}

TEST(BridgeSocket, ARefusedUpgradeFailsTheOpen) {
  Events ev;
  BridgeState bridge;
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok());
  fake.always("/ws", {401, R"({"error":"unauthorized"})"});
  auto unauthorized = open_runner_socket(*runnerAt(fake.address()), bridge, "/ws", ev.sink());
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(unauthorized.error().starts_with("Local runner socket failed: "));

  EXPECT_EQ(bridge.next_id.load(), 0u);
  EXPECT_TRUE(ev.all().empty());
}

TEST(BridgeSocket, EmptyTokenAddsNothingAndABrokenRegistryIsBusy) {
  SocketRunner runner([&](base::http::WebSocket& ws, base::http::Request&) { runner.readAll(ws); });
  auto state = runnerAt(runner.fake.address(), "");
  Events ev;
  BridgeState bridge;
  bridge.sockets->broken = true;
  EXPECT_EQ(open_runner_socket(*state, bridge, "/ws", ev.sink()),
            std::unexpected(std::string("The bridge is busy")));
  EXPECT_EQ(send_runner_socket(bridge, 1, "x", false),
            std::unexpected(std::string("The bridge is busy")));
  close_runner_socket(bridge, 1);
  auto seen = runner.fake.seen().at(0);
  EXPECT_EQ(seen.query, "");
  EXPECT_EQ(seen.authorization, "Bearer");  // "Bearer " as the server trims it
  EXPECT_TRUE(ev.all().empty());
}

TEST(BridgeSocket, StreamsAndSocketsShareTheIds) {
  SocketRunner runner([&](base::http::WebSocket& ws, base::http::Request&) { runner.readAll(ws); });
  auto state = runnerAt(runner.fake.address());
  Events streamEvents, socketEvents, lastEvents;
  BridgeState bridge;
  EXPECT_EQ(open_runner_stream(*state, bridge, "/runs/a/stream", streamEvents.sink()), 1u);
  EXPECT_EQ(open_runner_socket(*state, bridge, "/ws", socketEvents.sink()), 2u);
  EXPECT_EQ(open_runner_stream(*state, bridge, "/runs/b/stream", lastEvents.sink()), 3u);
  close_runner_socket(bridge, 2);
  EXPECT_TRUE(socketEvents.waitFor("close"));
  EXPECT_TRUE(streamEvents.waitFor("close"));
  EXPECT_TRUE(lastEvents.waitFor("close"));
}

TEST(SocketQueue, BoundedAndItsWaiterEndsAtAPush) {
  int full = 0;
  SocketQueue q(2, [&] { ++full; });
  auto idle = q.waiter();
  EXPECT_FALSE(idle.done());
  EXPECT_EQ(q.push({SocketCommand::Kind::Text, "a"}), SocketQueue::Pushed::kQueued);
  EXPECT_TRUE(idle.done());
  // Something to poll: the next waiter has ended already.
  EXPECT_TRUE(q.waiter().done());
  EXPECT_EQ(q.push({SocketCommand::Kind::Text, "b"}), SocketQueue::Pushed::kQueued);
  EXPECT_EQ(q.push({SocketCommand::Kind::Text, "c"}), SocketQueue::Pushed::kFull);
  EXPECT_EQ(q.push({SocketCommand::Kind::Text, "d"}), SocketQueue::Pushed::kFull);
  EXPECT_EQ(full, 1);
  auto p = q.poll();
  EXPECT_TRUE(p.overflowed);
  EXPECT_EQ(p.command->data, "a");

  SocketQueue quiet;
  auto w = quiet.waiter();
  quiet.drop_sender();
  EXPECT_TRUE(w.done());
  EXPECT_TRUE(quiet.poll().closed);
  quiet.drop_receiver();
  EXPECT_EQ(quiet.push({SocketCommand::Kind::Text, "late"}), SocketQueue::Pushed::kGone);
}

// The relay's wait lasts far longer than the test: only the page's message can end it.
TEST(BridgeSocket, APageMessageWakesTheWaitingRelay) {
  SocketRunner runner([&](base::http::WebSocket& ws, base::http::Request&) { runner.readAll(ws); });
  auto state = runnerAt(runner.fake.address());
  Events ev;
  BridgeState bridge;
  auto id = open_runner_socket(*state, bridge, "/ws", ev.sink());
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(ev.waitFor("open"));
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_TRUE(send_runner_socket(bridge, *id, key, false));
    size_t want = runner.got().size() + 1;
    ASSERT_TRUE(testsupport::eventually([&] { return runner.got().size() == want; })) << key;
  }
  EXPECT_EQ(runner.got(), (std::vector<std::string>{"text:61", "text:62", "text:63"}));
  close_runner_socket(bridge, *id);
  ASSERT_TRUE(ev.waitFor("close"));
  EXPECT_EQ(ev.closeReason(), "closed by the page");
}

TEST(BridgeSocket, ARunnerThatStopsReadingIsClosedOnceTheQueueIsFull) {
  std::atomic<bool> release{false};
  SocketRunner runner([&](base::http::WebSocket&, base::http::Request&) {
    for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(10ms);
  });
  auto state = runnerAt(runner.fake.address());
  Events ev;
  BridgeState bridge;
  bridge.socket_queue_limit = 4;
  auto id = open_runner_socket(*state, bridge, "/ws", ev.sink());
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(ev.waitFor("open"));
  // The socket's buffers take some megabytes first; then the relay's write waits.
  const std::string chunk(256 << 10, 'k');
  Answer<void> sent;
  for (int i = 0; i < 400 && sent; ++i) sent = send_runner_socket(bridge, *id, chunk, false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "The runner is not taking this session's input; its socket is closed");
  ASSERT_TRUE(ev.waitFor("close"));
  EXPECT_EQ(ev.closeReason(), "too much input waiting");
  release = true;
}

}  // namespace
}  // namespace desktop::runner_bridge
