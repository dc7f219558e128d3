// The bridge against a real runner on a free port: a request, a script run's event stream and a
// live shell.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "desktop/src/runner_bridge/bridge_request.h"
#include "desktop/src/runner_bridge/bridge_socket.h"
#include "desktop/src/runner_bridge/bridge_stream.h"
#include "desktop/src/runner_bridge/bridge_test_util.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"

namespace desktop::runner_bridge {
namespace {

using namespace std::chrono_literals;
using testing::Events;

constexpr const char* kRunnerToken = "bridge-e2e-token-0123456789abcdef0123456789abcdef012345678";

class BridgeRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::tempDir("bridge-e2e"));
    ASSERT_TRUE(base::fs::makeDirAll(*dir_ + "/home"));
    ASSERT_TRUE(base::fs::makeDirAll(*dir_ + "/fh/workspaces/proj"));
    runner_ = new testsupport::RunnerProcess(
        {"PATH=/usr/bin:/bin", "HOME=" + *dir_ + "/home", "SHELL=/bin/sh",
         "TERMINAL_COMMAND=/bin/sh", "WORKSPACES_DIR=" + *dir_ + "/fh/workspaces",
         "TERMINAL_TRANSCRIPT_DIR=" + *dir_ + "/transcripts",
         "RUNNER_PID_FILE=" + *dir_ + "/runner.pid", "FLEET_SLOTS=0"},
        kRunnerToken);
    ASSERT_TRUE(runner_->healthy());
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
    (void)base::fs::removeAll(*dir_);
    delete dir_;
  }

  static std::unique_ptr<runner_link::RunnerState> state() {
    return testing::runnerAt("127.0.0.1:" + std::to_string(runner_->port()), kRunnerToken);
  }

  static std::string* dir_;
  static testsupport::RunnerProcess* runner_;
};

std::string* BridgeRunnerTest::dir_ = nullptr;
testsupport::RunnerProcess* BridgeRunnerTest::runner_ = nullptr;

TEST_F(BridgeRunnerTest, FetchListsTheWorkspaces) {
  shell::Runtime rt(1, 2);
  std::promise<Answer<shell::Json>> p;
  auto s = state();
  runner_fetch(rt, *s, {"get", "/workspaces", {}, {}},
               [&p](Answer<shell::Json> a) { p.set_value(std::move(a)); });
  auto a = p.get_future().get();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["status"], 200);
  EXPECT_EQ((*a)["contentType"], "application/json");
  auto body = base::base64Decode((*a)["body"].get<std::string>());
  ASSERT_TRUE(body);
  auto list = base::json::parse(*body);
  ASSERT_TRUE(list) << *body;
  EXPECT_TRUE(list->is_array() || list->is_object()) << *body;
}

TEST_F(BridgeRunnerTest, ScriptRunStreamArrivesExactly) {
  auto run =
      runner_->json("POST", "/workspaces/proj/script-runs",
                    base::json::Value{{"cmd", "for i in 1 2 3; do echo \"line $i é\"; done"}}, 201);
  ASSERT_TRUE(run.is_object());
  std::string runPath = "/workspaces/proj/script-runs/" + run["id"].get<std::string>();
  // Both reads below then replay the same finished run.
  bool over = false;
  for (int i = 0; i < 500 && !over; ++i) {
    over = runner_->json("GET", runPath, nullptr, 200)["status"] != "running";
    if (!over) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(over) << "the run did not finish";
  std::string path = runPath + "/stream";
  auto s = state();
  Events ev;
  BridgeState bridge;
  ASSERT_TRUE(open_runner_stream(*s, bridge, path, ev.sink()));
  ASSERT_TRUE(ev.waitFor("close"));
  EXPECT_EQ(ev.closeReason(), "stream ended");
  // The run is over by now: a direct read of the same stream gives the whole answer.
  auto direct = runner_->send("GET", path);
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(ev.joined("chunk"), direct.body);
  EXPECT_NE(direct.body.find("line 3 \xc3\xa9"), std::string::npos) << direct.body;
}

TEST_F(BridgeRunnerTest, ShellOverABridgeSocketAndASecondViewerTakesItOver) {
  auto s = state();
  Events ev;
  BridgeState bridge;
  auto id = open_runner_socket(*s, bridge, "/workspaces/proj/term?cmd=shell&hello=1", ev.sink());
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(ev.waitFor("text"));
  auto hello = base::json::parse(ev.all().at(1)["data"].get<std::string>());
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["type"], "hello");
  std::string sid = (*hello)["sid"].get<std::string>();

  ASSERT_TRUE(send_runner_socket(bridge, *id, base::base64Encode("echo mark-$((6*7))\n"), true));
  ASSERT_TRUE(ev.waitUntil([](const std::vector<shell::Json>& all) {
    std::string out;
    for (const auto& e : all) {
      if (e["kind"] != "binary") continue;
      out += base::base64Decode(e["data"].get<std::string>()).value_or("");
    }
    return out.find("mark-42") != std::string::npos;
  })) << ev.joined("binary");

  // Another viewer of the same session.
  auto second =
      runner_->dial("/workspaces/proj/term?cmd=shell&attach=1&sid=" + sid, runner_->bearer());
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(ev.waitFor("close"));
  EXPECT_EQ(ev.closeReason(), "taken over");
  (void)(*second)->close(1000, "");
}

}  // namespace
}  // namespace desktop::runner_bridge
