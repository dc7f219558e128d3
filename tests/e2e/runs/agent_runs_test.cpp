// A real runner dispatching agent runs to the stand-in agent tools: runs started over POST,
// followed as Server-Sent Events and by polling, cancelled while running and while queued, and
// pruned. The runner has one slot, so a second run waits for the first.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/e2e/sse.h"
#include "tests/support/fake_tools.h"
#include "tests/support/skip.h"

namespace {

using base::json::Value;
using namespace std::chrono_literals;

constexpr const char* kToken = "agent-runs-e2e-0123456789abcdef0123456789abcdef0123456789abcdef";

using testsupport::Event;
using testsupport::Follower;
using testsupport::parseEvents;

class AgentRunsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::tempDir("agent-runs-e2e"));
    auto git = testsupport::findTool("git");
    if (!git) return;
    std::string ws = *dir_ + "/fh/workspaces/app";
    EXPECT_TRUE(base::fs::makeDirAll(*dir_ + "/home"));
    EXPECT_TRUE(base::fs::makeDirAll(*dir_ + "/rec"));
    EXPECT_TRUE(base::fs::makeDirAll(ws));
    EXPECT_TRUE(base::fs::writeFileAtomic(
        *dir_ + "/gitconfig",
        "[init]\n\tdefaultBranch = main\n[user]\n\tname = Tester\n\temail = t@example.com\n"));
    EXPECT_TRUE(base::fs::writeFileAtomic(ws + "/README.md", "# app\n"));
    std::vector<std::string> gitEnv = {"PATH=/usr/bin:/bin", "HOME=" + *dir_ + "/home",
                                       "GIT_CONFIG_NOSYSTEM=1",
                                       "GIT_CONFIG_GLOBAL=" + *dir_ + "/gitconfig"};
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q"}, std::vector<std::string>{"add", "-A"},
          std::vector<std::string>{"commit", "-q", "-m", "first"}}) {
      base::proc::Command cmd;
      cmd.argv = {*git};
      cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
      cmd.dir = ws;
      cmd.env = gitEnv;
      EXPECT_TRUE(base::proc::run(base::Context::background(), std::move(cmd)).ok());
    }
    std::vector<std::string> env = gitEnv;
    for (std::string e :
         {"WORKSPACES_DIR=" + *dir_ + "/fh/workspaces",
          "USAGE_LEDGER_PATH=" + *dir_ + "/usage.jsonl", "STAY_AWAKE_PATH=" + *dir_ + "/awake.json",
          std::string("FLEET_SLOTS=1"), "FAKE_AGENT_DIR=" + *dir_ + "/rec",
          "CLAUDE_BIN=" + testsupport::fakeTool("claude"),
          "CODEX_BIN=" + testsupport::fakeTool("codex"),
          "ANTIGRAVITY_BIN=" + testsupport::fakeTool("agy"),
          "GEMINI_BIN=" + testsupport::fakeTool("gemini"),
          "GROK_BIN=" + testsupport::fakeTool("grok")}) {
      env.push_back(e);
    }
    runner_ = new testsupport::RunnerProcess(env, kToken);
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
    (void)base::fs::removeAll(*dir_);
    delete dir_;
  }
  void SetUp() override {
    VEMORA_NEED_TOOL(testsupport::findTool("git"), "git");
    ASSERT_TRUE(runner_ != nullptr && runner_->healthy());
  }

  static const testsupport::RunnerProcess& runner() { return *runner_; }

  static std::string start(const std::string& instruction) {
    Value body = {{"repoId", "app"},
                  {"scope", {{"instruction", instruction}}},
                  {"driver", "claude-cli"},
                  {"isolation", "inplace"}};
    Value run = runner().json("POST", "/runs", body, 200);
    EXPECT_EQ(run["status"], "queued");
    return run.value("id", "");
  }
  static std::vector<Event> events(const std::string& body) {
    std::vector<Event> out;
    EXPECT_TRUE(parseEvents(body, &out)) << body.substr(0, 400);
    return out;
  }

  static std::string* dir_;
  static testsupport::RunnerProcess* runner_;
};

std::string* AgentRunsTest::dir_ = nullptr;
testsupport::RunnerProcess* AgentRunsTest::runner_ = nullptr;

TEST_F(AgentRunsTest, AFinishedRunReplaysItsLinesExactly) {
  std::string id = start("fake:line");
  Follower live(runner(), "/runs/" + id + "/stream");
  std::string body = live.finish();
  EXPECT_EQ(live.status(), 200);
  EXPECT_EQ(live.contentType(), "text/event-stream");
  std::vector<Event> got = events(body);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.back().name, "done");
  EXPECT_EQ(got.back().data, "succeeded");
  bool seen = false;
  for (const auto& e : got) seen = seen || e.data == R"(say "hi" \ <b> & done)";
  EXPECT_TRUE(seen) << body;
  EXPECT_NE(body.find(R"(data: "say \"hi\" \\ \u003cb\u003e \u0026 done")"), std::string::npos)
      << body;

  // A stream opened after the end writes everything at once and ends.
  auto again = runner().send("GET", "/runs/" + id + "/stream");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, body);

  Value all = runner().json("GET", "/runs/" + id + "/events?since=-4", nullptr, 200);
  size_t n = got.size() - 1;
  EXPECT_EQ(all["status"], "succeeded");
  EXPECT_EQ(all["next"], n);
  ASSERT_TRUE(all["lines"].is_array());
  EXPECT_EQ(all["lines"].size(), n);
  Value tail = runner().json("GET", "/runs/" + id + "/events?since=1", nullptr, 200);
  EXPECT_EQ(tail["lines"].size(), n - 1);
  EXPECT_EQ(tail["lines"][0], got[1].data);
  Value past = runner().json("GET", "/runs/" + id + "/events?since=1000", nullptr, 200);
  EXPECT_EQ(base::json::encode(past["lines"]), "[]");
  EXPECT_EQ(past["next"], n);
  Value junk = runner().json("GET", "/runs/" + id + "/events?since=x", nullptr, 200);
  EXPECT_EQ(junk["lines"].size(), n);

  Value one = runner().json("GET", "/runs/" + id, nullptr, 200);
  EXPECT_EQ(one["run"]["id"], id);
  EXPECT_EQ(one["run"]["connectionId"], "claude-cli");
  EXPECT_EQ(one["git"]["branch"], "main");
  EXPECT_EQ(one["diff"], "");

  bool listed = false;
  for (const auto& r : runner().json("GET", "/runs", nullptr, 200))
    listed = listed || r["id"] == id;
  EXPECT_TRUE(listed);

  // An in-place run has no worktree to prune.
  EXPECT_EQ(runner().send("DELETE", "/runs/" + id).status, 204);
}

TEST_F(AgentRunsTest, QueuedRunsWaitForTheSlotAndCancelsEndThem) {
  std::string slow = start("fake:slow");
  Follower slowStream(runner(), "/runs/" + slow + "/stream");
  ASSERT_TRUE(slowStream.waitFor("Thinking..."));

  std::string waiting = start("fake:line");
  Value before = runner().json("GET", "/runs/" + waiting + "/events", nullptr, 200);
  EXPECT_EQ(before["status"], "queued");
  EXPECT_EQ(before["next"], 0);
  EXPECT_TRUE(before["lines"].is_null());
  Follower queuedStream(runner(), "/runs/" + waiting + "/stream");

  std::string dropped = start("fake:line");
  EXPECT_EQ(runner().send("POST", "/runs/" + dropped + "/cancel").status, 204);
  Value cancelled = runner().json("GET", "/runs/" + dropped, nullptr, 200);
  EXPECT_EQ(cancelled["run"]["status"], "cancelled");
  EXPECT_EQ(cancelled["run"]["error"], "cancelled by user");
  // Nothing of the queued run's stream but its headers while it waits.
  EXPECT_EQ(queuedStream.body(), "");

  EXPECT_EQ(runner().send("POST", "/runs/" + slow + "/cancel").status, 204);
  auto twice = runner().send("POST", "/runs/" + slow + "/cancel");
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.body, R"({"error":"not_found","message":"run not found or already done"})"
                        "\n");
  std::vector<Event> slowEvents = events(slowStream.finish());
  ASSERT_FALSE(slowEvents.empty());
  EXPECT_EQ(slowEvents.back().name, "done");
  EXPECT_EQ(slowEvents.back().data, "cancelled");

  std::vector<Event> queuedEvents = events(queuedStream.finish());
  ASSERT_GE(queuedEvents.size(), 2u);
  EXPECT_EQ(queuedEvents.back().data, "succeeded");
}

TEST_F(AgentRunsTest, RefusalsAnswerWithTheirCodes) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/runs", "{}", 400, R"({"error":"bad_request","message":"repoId is required"})"},
      {"POST", "/runs", "nope", 400, R"({"error":"bad_request","message":"invalid JSON body"})"},
      {"POST", "/runs", R"({"repoId":"app","scope":{"instruction":"x"},"driver":"foo"})", 400,
       R"({"error":"bad_request","message":"unknown driver: foo"})"},
      {"POST", "/runs", R"({"repoId":"nope","scope":{"instruction":"x"}})", 404,
       R"({"error":"not_found","message":"workspace not found"})"},
      {"POST", "/runs", R"({"repoId":"../app","scope":{"instruction":"x"}})", 400,
       R"x({"error":"bad_request","message":"workspace id must match [A-Za-z0-9._-]+ (no path )x"
       R"x(separators)"})x"},
      {"DELETE", "/runs/run-999", "", 409, R"({"error":"prune_failed","message":"run not found"})"},
      {"GET", "/runs/run-999", "", 404, R"({"error":"not_found","message":"run not found"})"},
      {"GET", "/runs/run-999/events", "", 404,
       R"({"error":"not_found","message":"run not found"})"},
      {"GET", "/runs/run-999/stream", "", 404,
       R"({"error":"not_found","message":"run not found"})"},
      {"POST", "/runs/run-999/cancel", "", 404,
       R"({"error":"not_found","message":"run not found or already done"})"},
  };
  for (const auto& c : cases) {
    auto r = runner().send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.answer + "\n") << c.method << " " << c.path;
  }
  // No refused request left a run behind.
  auto list = base::json::parse(runner().send("GET", "/runs").body);
  ASSERT_TRUE(list && list->is_array());
  for (const auto& run : *list) EXPECT_NE(run["repoId"], "nope");
}

}  // namespace
