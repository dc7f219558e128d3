// A real runner running workspace commands: runnables found in project files, started as script
// runs, followed over Server-Sent Events, cancelled and removed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/json.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/e2e/sse.h"
#include "tests/support/eventually.h"
#include "tests/support/process_state.h"
#include "tests/support/skip.h"

namespace {

using base::json::Value;
using namespace std::chrono_literals;

constexpr const char* kToken = "runs-e2e-token-0123456789abcdef0123456789abcdef0123456789abcd";

using testsupport::Event;
using testsupport::parseEvents;

class ScriptRunsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::tempDir("runs-e2e"));
    std::string ws = *dir_ + "/fh/workspaces/proj";
    ASSERT_TRUE(base::fs::makeDirAll(*dir_ + "/home"));
    ASSERT_TRUE(base::fs::makeDirAll(ws + "/web"));
    ASSERT_TRUE(base::fs::makeDirAll(ws + "/tools/node_modules/dep"));
    ASSERT_TRUE(base::fs::writeFileAtomic(ws + "/Makefile",
                                          ".PHONY: hello\nhello:\n\t@echo hello-from-make\n"));
    ASSERT_TRUE(base::fs::writeFileAtomic(
        ws + "/web/package.json", R"({"name":"web","scripts":{"dev":"vite","test":"vitest"}})"));
    ASSERT_TRUE(base::fs::writeFileAtomic(ws + "/yarn.lock", ""));
    ASSERT_TRUE(base::fs::writeFileAtomic(ws + "/tools/pyproject.toml", "[tool.uv]\n"));
    ASSERT_TRUE(base::fs::writeFileAtomic(ws + "/tools/node_modules/dep/package.json",
                                          R"({"scripts":{"hidden":"x"}})"));
    runner_ = new testsupport::RunnerProcess(
        {"PATH=/usr/bin:/bin", "HOME=" + *dir_ + "/home",
         "WORKSPACES_DIR=" + *dir_ + "/fh/workspaces", "RUNNER_PID_FILE=" + *dir_ + "/runner.pid",
         "FLEET_SLOTS=0", "VEMORA_M2M_TOKEN=m2m-secret-value", "CLOUD_LLM_API_KEY=sk-cloud-e2e",
         "CLOUD_LLM_URL=http://127.0.0.1:9/v1", "CLOUD_LLM_KEY_ENV=RUNS_E2E_LANE_KEY",
         "RUNS_E2E_LANE_KEY=sk-lane-e2e"},
        kToken);
    ASSERT_TRUE(runner_->healthy());
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
    (void)base::fs::removeAll(*dir_);
    delete dir_;
  }

  static const testsupport::RunnerProcess& runner() { return *runner_; }

  static Value start(const Value& body) {
    return runner().json("POST", "/workspaces/proj/script-runs", body, 201);
  }
  static Value waitFinished(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      auto v = runner().json("GET", "/workspaces/proj/script-runs/" + id, nullptr, 200);
      if (!v.is_object() || v["status"] != "running") return v;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "run " << id << " did not finish";
    return nullptr;
  }
  // The whole stream of a run, which ends after its done event.
  static std::vector<Event> stream(const std::string& id) {
    auto r = runner().send("GET", "/workspaces/proj/script-runs/" + id + "/stream");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/event-stream");
    std::vector<Event> events;
    EXPECT_TRUE(parseEvents(r.body, &events)) << r.body.substr(0, 400);
    return events;
  }

  static std::string* dir_;
  static testsupport::RunnerProcess* runner_;
};

std::string* ScriptRunsTest::dir_ = nullptr;
testsupport::RunnerProcess* ScriptRunsTest::runner_ = nullptr;

TEST_F(ScriptRunsTest, RunnablesFromProjectFilesStartAsRuns) {
  auto rows = runner().json("GET", "/workspaces/proj/runnables", nullptr, 200);
  ASSERT_TRUE(rows.is_array());
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(base::json::encode(r));
  std::vector<std::string> want = {
      R"({"name":"make hello","cmd":"make hello","from":"make"})",
      R"({"name":"tools: pytest","cmd":"uv run pytest","cwd":"tools","from":"py"})",
      R"({"name":"web: dev","cmd":"yarn run dev","cwd":"web","from":"yarn"})",
      R"({"name":"web: test","cmd":"yarn run test","cwd":"web","from":"yarn"})",
  };
  EXPECT_EQ(got, want);

  VEMORA_NEED_TOOL(::testsupport::findTool("make"), "make");
  auto run = start(Value{{"name", rows[0]["name"]}, {"cmd", rows[0]["cmd"]}});
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["exitCode"], -1);
  auto events = stream(run["id"].get<std::string>());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "line");
  EXPECT_EQ(events[0].data, "hello-from-make");
  EXPECT_EQ(events[1].name, "done");
  EXPECT_EQ(events[1].data, "succeeded");
}

TEST_F(ScriptRunsTest, ExitStatusesAndTheCleanedEnvironment) {
  struct Case {
    std::string cmd, status;
    int exitCode;
  };
  std::vector<Case> cases = {
      {"true", "succeeded", 0},
      {"exit 3", "failed", 3},
      {"no-such-program-for-runs", "failed", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto run = start(Value{{"cmd", c.cmd}});
    EXPECT_EQ(run["name"], c.cmd);
    auto done = waitFinished(run["id"].get<std::string>());
    EXPECT_EQ(done["status"], c.status);
    EXPECT_EQ(done["exitCode"], c.exitCode);
    EXPECT_TRUE(done.contains("endedAt"));
  }

  // A secret reaches the command; the runner's own credentials do not, and no answer shows it.
  auto run =
      start(Value{{"cmd",
                   "echo tok=${TERMINAL_TOKEN:-none} m2m=${VEMORA_M2M_TOKEN:-none} sec=$API_SECRET "
                   "cloud=${CLOUD_LLM_API_KEY:-none} lane=${RUNS_E2E_LANE_KEY:-none}"},
                  {"secrets", Value{{"API_SECRET", "s3cr3t-value"}}}});
  EXPECT_EQ(base::json::encode(run).find("s3cr3t-value"), std::string::npos);
  auto events = stream(run["id"].get<std::string>());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].data, "tok=none m2m=none sec=s3cr3t-value cloud=none lane=none");
  EXPECT_EQ(events.back().data, "succeeded");

  auto bad = runner().send("POST", "/workspaces/proj/script-runs",
                           R"({"cmd":"true","secrets":{"MY-KEY":"x"}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("secret name \\\"MY-KEY\\\" is not a valid"), std::string::npos)
      << bad.body;
}

// A follower that came before the first line and one that came after the end both get every
// line, in order, then the end: the late one from the run's file, past the kept lines.
TEST_F(ScriptRunsTest, EarlyAndLateFollowersGetEveryLineInOrder) {
  VEMORA_NEED_TOOL(testsupport::findTool("seq"), "seq");
  const std::string gate = *dir_ + "/fh/workspaces/proj/go";
  auto run =
      start(Value{{"cmd", "echo waiting; while [ ! -e go ]; do sleep 0.05; done; seq 1 100000"}});
  std::string id = run["id"].get<std::string>();
  const std::string path = "/workspaces/proj/script-runs/" + id;
  testsupport::Follower early(runner(), path + "/stream");
  const bool following = early.waitFor("data: \"waiting\"");
  // Opened whatever happened, so the run and the follower both end.
  ASSERT_TRUE(base::fs::writeFileAtomic(gate, ""));
  ASSERT_TRUE(following);
  auto done = waitFinished(id);
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_EQ(done["lines"], 100001);

  auto check = [](const std::string& body, const char* who) {
    std::vector<Event> events;
    ASSERT_TRUE(parseEvents(body, &events)) << who;
    ASSERT_EQ(events.size(), 100002u) << who;
    EXPECT_EQ(events[0].data, "waiting") << who;
    for (int i = 1; i <= 100000; ++i) {
      ASSERT_EQ(events[i].data, std::to_string(i)) << who << " at " << i;
    }
    EXPECT_EQ(events.back().name, "done") << who;
    EXPECT_EQ(events.back().data, "succeeded") << who;
  };
  check(early.finish(), "early");
  auto late = runner().send("GET", path + "/stream");
  EXPECT_EQ(late.status, 200);
  check(late.body, "late");

  EXPECT_EQ(runner().send("DELETE", path).status, 204);
  EXPECT_EQ(runner().send("GET", path).status, 404);
  (void)::unlink(gate.c_str());
}

// A background job the command leaves does not hold the run: it ends with the shell's own status
// and the job ends with it.
TEST_F(ScriptRunsTest, ABackgroundJobEndsWithTheShell) {
  for (int code : {0, 6}) {
    SCOPED_TRACE(code);
    auto began = std::chrono::steady_clock::now();
    auto run = start(Value{{"cmd", "sleep 100037 & echo $!; exit " + std::to_string(code)}});
    std::string id = run["id"].get<std::string>();
    auto done = waitFinished(id);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    EXPECT_EQ(done["status"], code == 0 ? "succeeded" : "failed");
    EXPECT_EQ(done["exitCode"], code);
    auto events = stream(id);
    ASSERT_EQ(events.size(), 2u);
    pid_t bg = std::stoi(events[0].data);
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(bg); })) << bg;
  }
}

TEST_F(ScriptRunsTest, LineBeforeASleepArrivesAtOnceAndCancelEndsTheRun) {
  auto run = start(Value{{"cmd", "echo early; sleep 60; echo late"}});
  std::string id = run["id"].get<std::string>();
  const std::string path = "/workspaces/proj/script-runs/" + id;

  // Follow the stream as it arrives; once "early" is in, the run must still be running.
  base::http::Client c;
  base::http::ClientRequest req;
  req.url = runner().httpBase() + path + "/stream";
  req.headers = runner().bearer();
  std::string seen;
  bool stillRunning = false;
  auto r = c.stream(base::Context::background(), req, [&](std::string_view chunk) -> base::Status {
    seen += chunk;
    if (seen.find("data: \"early\"") == std::string::npos) return {};
    stillRunning = runner().json("GET", path, nullptr, 200)["status"] == "running";
    return base::fail(base::Error("seen"));
  });
  EXPECT_FALSE(r);
  EXPECT_TRUE(stillRunning) << seen;

  auto cancelled = runner().json("POST", path + "/cancel", nullptr, 200);
  EXPECT_EQ(cancelled["status"], "cancelled");
  auto events = stream(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, "early");
  EXPECT_EQ(events[1].name, "done");
  EXPECT_EQ(events[1].data, "cancelled");
  EXPECT_EQ(waitFinished(id)["status"], "cancelled");
  // Cancelling again leaves the final record as it is.
  EXPECT_EQ(runner().json("POST", path + "/cancel", nullptr, 200)["status"], "cancelled");
  EXPECT_EQ(runner().send("DELETE", path).status, 204);
}

TEST_F(ScriptRunsTest, RefusedRequests) {
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"/workspaces/proj/script-runs", R"({"cmd":"   "})", 400, "cmd is required"},
      {"/workspaces/proj/script-runs", "not json", 400, "cmd is required"},
      {"/workspaces/proj/script-runs", R"({"cmd":"true","cwd":"."})", 400, "relative slash path"},
      {"/workspaces/proj/script-runs", R"({"cmd":"true","cwd":".git/hooks"})", 400,
       "paths under .git/ are off limits"},
      {"/workspaces/nope/script-runs", R"({"cmd":"true"})", 404, "workspace not found"},
      {"/workspaces/proj/script-runs/run-0/cancel", "", 404, "no such run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = runner().send("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  EXPECT_EQ(runner().send("GET", "/workspaces/proj/script-runs/run-0/stream").status, 404);
}

}  // namespace
