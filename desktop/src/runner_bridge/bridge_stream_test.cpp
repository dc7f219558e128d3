#include "desktop/src/runner_bridge/bridge_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/http/sse.h"
#include "desktop/src/runner_bridge/bridge_test_util.h"
#include "tests/support/fake_runner.h"

namespace desktop::runner_bridge {
namespace {

using testing::Events;
using testing::runnerAt;

// A latch the fake runner's handlers wait on until the test lets them go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void wait(const base::Context& ctx) {
    auto reg = ctx.onCancel([this] { cv.notify_all(); });
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open || ctx.done(); });
  }
};

TEST(BridgeStream, ErrorStatusGivesNoChunkAndTheAddress) {
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.always("/runs/r1/stream", {404, R"({"error":"not_found"})"});
  auto state = runnerAt(fake.address());
  Events ev;  // outlives the bridge's threads
  BridgeState bridge;
  auto id = open_runner_stream(*state, bridge, "/runs/r1/stream?x=1", ev.sink());
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(ev.waitFor("close"));
  EXPECT_EQ(ev.count("chunk"), 0u);
  EXPECT_EQ(ev.closeReason(),
            "stream failed: http://" + fake.address() + "/runs/r1/stream?x=1: status code 404");
  EXPECT_EQ(fake.seen().at(0).authorization, "Bearer tok-123");
}

TEST(BridgeStream, NoRunnerListeningStillAnswersAnId) {
  auto state = runnerAt(testing::freeAddress());
  Events ev;  // outlives the bridge's threads
  BridgeState bridge;
  auto id = open_runner_stream(*state, bridge, "/runs/r1/stream", ev.sink());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 1u);
  ASSERT_TRUE(ev.waitFor("close"));
  EXPECT_EQ(ev.count("chunk"), 0u);
  EXPECT_TRUE(ev.closeReason().starts_with("stream failed: ")) << ev.closeReason();
}

TEST(BridgeStream, LargeAnswerArrivesInBoundedChunksThatJoinExactly) {
  // 20,000 bytes with a three-byte character across the first 8192-byte boundary.
  std::string body(8191, 'a');
  body += "\xe2\x82\xac";
  body += std::string(20000 - body.size(), 'z');
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.raw("/runs/r1/stream", [&](base::http::ResponseWriter& w, base::http::Request&) {
    w.header().set("Content-Type", "text/event-stream");
    (void)w.write(body);
  });
  auto state = runnerAt(fake.address());
  Events ev;  // outlives the bridge's threads
  BridgeState bridge;
  ASSERT_TRUE(open_runner_stream(*state, bridge, "/runs/r1/stream", ev.sink()));
  ASSERT_TRUE(ev.waitFor("close"));
  auto all = ev.all();
  ASSERT_GE(all.size(), 4u);
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i]["kind"], "chunk");
    auto bytes = base::base64Decode(all[i]["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_GE(bytes->size(), 1u);
    EXPECT_LE(bytes->size(), kChunkBytes);
  }
  EXPECT_EQ(all.back()["kind"], "close");
  EXPECT_EQ(all.back()["reason"], "stream ended");
  EXPECT_EQ(ev.joined("chunk"), body);
}

TEST(BridgeStream, CloseWhileTheRunnerSendsEndsAfterAtMostOneMoreChunk) {
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.raw("/runs/r1/stream", [](base::http::ResponseWriter& w, base::http::Request& r) {
    base::http::SseWriter sse(w);
    if (!sse.start()) return;
    for (int i = 0; !r.context().done() && i < 100000; ++i) {
      if (!sse.send("line", "line " + std::to_string(i))) return;
    }
  });
  auto state = runnerAt(fake.address());
  Events ev;  // outlives the bridge's threads
  BridgeState bridge;
  auto id = open_runner_stream(*state, bridge, "/runs/r1/stream", ev.sink());
  ASSERT_TRUE(id);
  ASSERT_TRUE(ev.waitFor("chunk", 3));
  close_runner_stream(bridge, *id);
  size_t before = ev.count("chunk");
  close_runner_stream(bridge, *id);
  ASSERT_TRUE(ev.waitFor("close"));
  auto all = ev.all();
  EXPECT_LE(ev.count("chunk"), before + 1);
  EXPECT_EQ(ev.count("close"), 1u);
  EXPECT_EQ(all.back()["kind"], "close");
  EXPECT_EQ(all.back()["reason"], "closed by the page");
}

TEST(BridgeStream, CloseEndsAStreamWhoseRunnerStaysSilent) {
  Gate gate;
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.raw("/runs/r1/stream", [&](base::http::ResponseWriter& w, base::http::Request& r) {
    base::http::SseWriter sse(w);
    if (!sse.start() || !sse.send("line", "first")) return;
    gate.wait(r.context());
  });
  auto state = runnerAt(fake.address());
  Events ev;  // outlives the bridge's threads
  BridgeState bridge;
  auto id = open_runner_stream(*state, bridge, "/runs/r1/stream", ev.sink());
  ASSERT_TRUE(id);
  ASSERT_TRUE(ev.waitFor("chunk"));
  close_runner_stream(bridge, *id);
  EXPECT_TRUE(ev.waitFor("close"));
  gate.release();
  EXPECT_EQ(ev.closeReason(), "closed by the page");
  EXPECT_EQ(ev.all().back()["kind"], "close");
  {
    std::lock_guard lock(bridge.streams->mu);
    EXPECT_TRUE(bridge.streams->entries.empty());
  }
}

TEST(BridgeStream, RefusedPathStartsNothing) {
  auto state = runnerAt(testing::freeAddress(), "tok-123", {{"VEMORA_BRIDGE_DEBUG", "1"}});
  Events ev;  // outlives the bridge's threads
  BridgeState bridge;
  ::testing::internal::CaptureStderr();
  auto id = open_runner_stream(*state, bridge, "/other/stream", ev.sink());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(id,
            std::unexpected(std::string("Path not allowed by the Vemora bridge: /other/stream")));
  EXPECT_EQ(bridge.next_id.load(), 0u);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(open_runner_stream(*state, bridge, "/runs/r1/stream?a=b", ev.sink()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bridge: SSE /runs/r1/stream?a=b\n");
  ASSERT_TRUE(ev.waitFor("close"));
  // Unknown ids are no error.
  close_runner_stream(bridge, 77);
}

TEST(BridgeStream, BrokenRegistryAnswersBusyAfterTakingAnId) {
  auto state = runnerAt(testing::freeAddress());
  Events ev;
  BridgeState bridge;
  bridge.streams->broken = true;
  EXPECT_EQ(open_runner_stream(*state, bridge, "/runs/r1/stream", ev.sink()),
            std::unexpected(std::string("The bridge is busy")));
  EXPECT_EQ(bridge.next_id.load(), 1u);
  close_runner_stream(bridge, 1);
  EXPECT_TRUE(ev.all().empty());
}

}  // namespace
}  // namespace desktop::runner_bridge
