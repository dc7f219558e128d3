// A real runner's flow runs: a shell step, a human step and a second shell step walked from the
// start through approval and an answer to the end, the refusals of the run routes, the list's
// workspace filter, the event streams and how many finished runs the runner keeps.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/e2e/sse.h"

namespace {

using base::json::Value;

constexpr const char* kToken = "flowruns-e2e-token-0123456789abcdef0123456789abcdef0123456789ab";

// shell, then a person, then shell again; the second shell step reads the answer.
const char* kTrio = R"json({"name":"trio","flow":{"name":"trio","blocks":[
  {"name":"hello","kind":"compute","blade":"effect","capabilities":["shell.exec"],
   "out":[{"name":"said","type":"text"}]},
  {"name":"confirm","kind":"non-deterministic","blade":"effect","capabilities":["human.approval"],
   "out":[{"name":"word","type":"note"}]},
  {"name":"bye","kind":"compute","blade":"effect","capabilities":["shell.exec"],
   "in":[{"name":"word","type":"note","required":true}],"out":[{"name":"log","type":"text"}]}]},
 "run":{"lanes":{"lanes":[{"id":"shell.local","effects":["shell.exec"]},
                          {"id":"human","effects":["human.approval"]}]},
  "bodies":{"hello":{"lane":"shell.local","run":"echo hello from $(basename $PWD)"},
            "confirm":{"lane":"human","ask":"go on?"},
            "bye":{"lane":"shell.local","run":"echo bye; test -z \"${TERMINAL_TOKEN:-}${CLOUD_LLM_API_KEY:-}${FLOW_E2E_LANE_KEY:-}\""}}}})json";

class FlowRunsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::tempDir("flowruns-e2e"));
    const std::string& d = *dir_;
    ASSERT_TRUE(base::fs::makeDirAll(d + "/home/.vemora"));
    ASSERT_TRUE(base::fs::makeDirAll(d + "/workspaces/proj"));
    ASSERT_TRUE(base::fs::makeDirAll(d + "/workspaces/other"));
    ASSERT_TRUE(base::fs::makeDirAll(d + "/workspaces/many"));
    runner_ = new testsupport::RunnerProcess(
        {"PATH=/usr/bin:/bin", "HOME=" + d + "/home", "WORKSPACES_DIR=" + d + "/workspaces",
         "RUNNER_PID_FILE=" + d + "/runner.pid", "FLEET_SLOTS=0",
         // The runner's keys, which the shell steps must not see.
         "CLOUD_LLM_URL=http://127.0.0.1:9/v1", "CLOUD_LLM_KEY_ENV=FLOW_E2E_LANE_KEY",
         "FLOW_E2E_LANE_KEY=sk-lane-e2e", "CLOUD_LLM_API_KEY=sk-cloud-e2e"},
        kToken);
    ASSERT_TRUE(runner_->healthy());
    for (const char* ws : {"proj", "other", "many"}) {
      auto put = runner_->send("PUT", std::string("/flows/file?ws=") + ws, kTrio);
      ASSERT_EQ(put.status, 200) << put.body;
    }
  }
  static void TearDownTestSuite() {
    delete runner_;
    (void)base::fs::removeAll(*dir_);
    delete dir_;
  }

  static Value start(const std::string& ws) {
    return runner_->json("POST", "/flows/runs", Value{{"name", "trio"}, {"ws", ws}}, 200);
  }
  static Value post(const std::string& path, int want, const Value& body = Value()) {
    return runner_->json("POST", path, body, want);
  }
  static Value until(const std::string& id, const std::string& status) {
    Value state;
    for (int i = 0; i < 2000; ++i) {
      state = runner_->json("GET", "/flows/runs/" + id, Value(), 200);
      if (state["status"] == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state["status"], status) << base::json::encode(state);
    return state;
  }

  static std::string* dir_;
  static testsupport::RunnerProcess* runner_;
};

std::string* FlowRunsE2E::dir_ = nullptr;
testsupport::RunnerProcess* FlowRunsE2E::runner_ = nullptr;

TEST_F(FlowRunsE2E, ShellHumanShellRunsToTheEnd) {
  Value started = start("proj");
  std::string id = started["id"];
  EXPECT_EQ(started["status"], "awaiting_approval");
  EXPECT_EQ(started["name"], "trio");
  EXPECT_EQ(started["ws"], "proj");
  EXPECT_EQ(
      base::json::encode(started["plan"]),
      R"([{"step":"hello","lane":"shell.local","blade":"effect","kind":"compute","egress":"stays"},)"
      R"({"step":"confirm","lane":"human","blade":"effect","kind":"non-deterministic","egress":"stays"},)"
      R"({"step":"bye","lane":"shell.local","blade":"effect","kind":"compute","egress":"stays"}])");

  EXPECT_EQ(post("/flows/runs/" + id + "/approve", 200)["status"], "running");
  Value waiting = until(id, "waiting");
  EXPECT_EQ(waiting["steps"][0]["values"]["said"], "hello from proj\n");
  EXPECT_EQ(waiting["steps"][1]["ask"], "go on?");

  Value bad = post("/flows/runs/" + id + "/answer", 400,
                   Value{{"step", "confirm"}, {"values", {{"words", "yes"}}}});
  EXPECT_EQ(bad["error"], "unknown_answer_key");
  EXPECT_EQ(bad["message"], R"(step "confirm" has no output "words" (it declares: word))");
  EXPECT_EQ(post("/flows/runs/" + id + "/answer", 400, Value{{"step", "nope"}})["error"],
            "unknown_step");
  EXPECT_EQ(post("/flows/runs/" + id + "/answer", 200,
                 Value{{"step", "confirm"}, {"values", {{"word", "yes"}}}})["steps"][1]["status"],
            "ok");

  Value done = until(id, "ok");
  EXPECT_EQ(done["steps"][2]["inputs"]["word"], "yes");
  EXPECT_EQ(done["steps"][2]["values"]["log"], "bye\n");

  auto stream = runner_->send("GET", "/flows/runs/" + id + "/stream");
  EXPECT_EQ(stream.status, 200);
  EXPECT_TRUE(stream.body.starts_with("event: state\ndata: {\"plan\":[")) << stream.body;
  EXPECT_TRUE(stream.body.ends_with("event: done\ndata: \"ok\"\n\n")) << stream.body;
  EXPECT_EQ(stream.body.find("\"id\":"), std::string::npos);
  EXPECT_EQ(stream.body.find("\"ws\":"), std::string::npos);

  auto journal = base::fs::readFile(*dir_ + "/home/.vemora/journal.jsonl");
  ASSERT_TRUE(journal) << journal.error().message();
  auto lines = base::split(base::trim(*journal), '\n');
  auto last = base::json::parse(lines.back());
  ASSERT_TRUE(last) << lines.back();
  EXPECT_EQ((*last)["title"], "flow trio: ok, 3 steps");
  EXPECT_EQ((*last)["source"], "flow");
  EXPECT_EQ((*last)["id"], id);
}

TEST_F(FlowRunsE2E, RunRoutesRefuse) {
  Value a = start("proj");
  Value b = start("proj");
  EXPECT_NE(a["id"], b["id"]);
  std::string id = a["id"];
  EXPECT_EQ(post("/flows/runs/" + id + "/cancel", 200)["status"], "cancelled");
  Value afterCancel = post("/flows/runs/" + id + "/approve", 409);
  EXPECT_EQ(afterCancel["error"], "run_cancelled");
  EXPECT_EQ(afterCancel["message"], "this run was cancelled");

  std::string other = b["id"];
  post("/flows/runs/" + other + "/approve", 200);
  Value twice = post("/flows/runs/" + other + "/approve", 409);
  EXPECT_EQ(twice["error"], "not_awaiting_approval");
  until(other, "waiting");
  EXPECT_EQ(post("/flows/runs/" + other + "/cancel", 200)["status"], "cancelled");
  Value late = post("/flows/runs/" + other + "/answer", 409, Value{{"step", "confirm"}});
  EXPECT_EQ(late["error"], "not_waiting");
  EXPECT_EQ(late["message"], "run " + other + " is cancelled and asks nothing");
  // An answer right after the cancel is refused also before the run's walk has seen the cancel.
  for (int i = 0; i < 5; ++i) {
    std::string next = start("proj")["id"];
    post("/flows/runs/" + next + "/approve", 200);
    until(next, "waiting");
    post("/flows/runs/" + next + "/cancel", 200);
    Value refused = post("/flows/runs/" + next + "/answer", 409, Value{{"step", "confirm"}});
    EXPECT_EQ(refused["message"], "run " + next + " is cancelled and asks nothing");
  }

  EXPECT_EQ(runner_->json("POST", "/flows/runs", Value{{"name", "Bad"}}, 400)["error"], "bad_name");
  EXPECT_EQ(
      runner_->json("POST", "/flows/runs", Value{{"name", "none"}, {"ws", "proj"}}, 404)["message"],
      R"(there is no flow "none" here)");
  EXPECT_EQ(runner_->json("GET", "/flows/runs/run-nope", Value(), 404)["message"],
            R"(this runner has no flow run "run-nope")");
}

TEST_F(FlowRunsE2E, ListFilterAndAStreamEndedByCancel) {
  Value mine = start("other");
  std::string id = mine["id"];
  auto list = runner_->json("GET", "/flows/runs?ws=other", Value(), 200);
  ASSERT_EQ(list["runs"].size(), 1u);
  EXPECT_EQ(list["runs"][0]["id"], id);
  EXPECT_EQ(runner_->send("GET", "/flows/runs?ws=nobody").body, "{\"runs\":[]}\n");

  // Open before the cancel: the stream shows the run awaiting approval, then its end. One opened
  // after the cancel would hold the end alone.
  testsupport::Follower stream(*runner_, "/flows/runs/" + id + "/stream");
  ASSERT_TRUE(stream.waitFor("\"status\":\"awaiting_approval\"")) << stream.body();
  post("/flows/runs/" + id + "/cancel", 200);
  std::string body = stream.finish();
  // Frames of "event: <name>\ndata: <JSON>".
  std::vector<std::pair<std::string, Value>> frames;
  for (std::string_view rest = body; !rest.empty();) {
    size_t end = rest.find("\n\n");
    ASSERT_NE(end, std::string_view::npos) << body;
    std::string_view frame = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    size_t nl = frame.find("\ndata: ");
    ASSERT_TRUE(frame.starts_with("event: ") && nl != std::string_view::npos) << body;
    auto data = base::json::parse(frame.substr(nl + 7));
    ASSERT_TRUE(data) << body;
    frames.emplace_back(std::string(frame.substr(7, nl - 7)), std::move(*data));
  }
  ASSERT_EQ(frames.size(), 3u) << body;
  for (size_t i = 0; i < 2; ++i) {
    const auto& [name, state] = frames[i];
    EXPECT_EQ(name, "state");
    EXPECT_TRUE(state["plan"].is_array()) << body;
    EXPECT_FALSE(state.contains("name")) << body;
    EXPECT_EQ(state["status"], i == 0 ? "awaiting_approval" : "cancelled") << body;
  }
  EXPECT_EQ(frames[2].first, "done");
  EXPECT_EQ(frames[2].second, "cancelled");
}

// Beyond the fifty newest finished runs the oldest is dropped; a run still waiting is kept
// however many end after it.
TEST_F(FlowRunsE2E, FiftyOneFinishedRunsDropTheOldestAndKeepAWaitingOne) {
  std::string waiting = start("many")["id"];
  post("/flows/runs/" + waiting + "/approve", 200);
  until(waiting, "waiting");
  std::vector<std::string> ended;
  for (int i = 0; i < 51; ++i) {
    std::string id = start("many")["id"];
    EXPECT_EQ(post("/flows/runs/" + id + "/cancel", 200)["status"], "cancelled");
    ended.push_back(id);
  }
  Value list = runner_->json("GET", "/flows/runs?ws=many", Value(), 200);
  std::vector<std::string> ids;
  for (const auto& r : list["runs"]) ids.push_back(r["id"]);
  std::vector<std::string> want{waiting};
  want.insert(want.end(), ended.begin() + 1, ended.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(runner_->json("GET", "/flows/runs/" + ended[0], Value(), 404)["error"], "not_found");
  EXPECT_EQ(runner_->json("GET", "/flows/runs/" + waiting, Value(), 200)["status"], "waiting");
  post("/flows/runs/" + waiting + "/cancel", 200);
}

}  // namespace
