// A real runner's lane table and approval queues: the answers without a table or without human
// lanes, a table from LANES_FILE, and approval requests that outlived the previous runner.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"

namespace {

using base::json::Value;

constexpr const char* kToken = "lanes-e2e-token-0123456789abcdef0123456789abcdef0123456789abc";

const char* kNoLanes =
    R"({"error":"lanes_unconfigured","message":"no lanes configured on this runner — set )"
    R"(LANES_FILE or the LOCAL_LLM_*/CLOUD_LLM_* variables"})"
    "\n";
const char* kNoHumans =
    R"({"error":"approvals_unconfigured","message":"no human lanes configured on this runner — )"
    R"(add a lane with driver \"human\""})"
    "\n";

class Home {
 public:
  explicit Home(const std::string& name) : dir_(testsupport::tempDir(name)) {
    EXPECT_TRUE(base::fs::makeDirAll(dir_ + "/home/.vemora"));
    EXPECT_TRUE(base::fs::makeDirAll(dir_ + "/workspaces"));
  }
  ~Home() { (void)base::fs::removeAll(dir_); }
  const std::string& dir() const { return dir_; }
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    std::vector<std::string> e{"PATH=/usr/bin:/bin", "HOME=" + dir_ + "/home",
                               "WORKSPACES_DIR=" + dir_ + "/workspaces",
                               "RUNNER_PID_FILE=" + dir_ + "/runner.pid", "FLEET_SLOTS=0"};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }

 private:
  std::string dir_;
};

TEST(Lanes, WithoutATableEveryLaneRouteIsUnavailable) {
  Home home("lanes-none");
  testsupport::RunnerProcess runner(home.env(), kToken);
  ASSERT_TRUE(runner.healthy());
  struct Case {
    std::string method, path, body;
  };
  for (const auto& tc : std::vector<Case>{{"GET", "/lanes", kNoLanes},
                                          {"POST", "/lanes/privacy", kNoLanes},
                                          {"GET", "/approvals", kNoHumans},
                                          {"POST", "/approvals/answer", kNoHumans}}) {
    auto r = runner.send(tc.method, tc.path, R"({"lane":"a","id":"1","approved":true})");
    EXPECT_EQ(r.status, 503) << tc.path;
    EXPECT_EQ(r.body, tc.body) << tc.path;
  }
}

TEST(Lanes, ATableWithoutHumansShowsItsLanesOnly) {
  Home home("lanes-model");
  testsupport::RunnerProcess runner(
      home.env({"LOCAL_LLM_URL=http://127.0.0.1:1/v1", "LOCAL_LLM_MODEL=tiny"}), kToken);
  ASSERT_TRUE(runner.healthy());
  auto lanes = runner.json("GET", "/lanes", nullptr, 200);
  EXPECT_EQ(base::json::encode(lanes),
            R"({"name":"","prefer":"local","denyEgress":false,"lanes":[{"id":"on-device-model",)"
            R"("effects":["llm.infer"],"classes":["classify","reasoning","summarize"],)"
            R"("where":"this machine"}]})");
  for (std::string path : {"/approvals", "/approvals/answer"}) {
    auto r = runner.send(path == "/approvals" ? "GET" : "POST", path, "{}");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, kNoHumans) << path;
  }
}

// A table the user named that cannot serve is named back with what is wrong with it.
TEST(Lanes, ABrokenLanesFileIsNamedWithItsFault) {
  Home home("lanes-broken");
  const std::string file = home.dir() + "/lanes.json";
  struct Case {
    std::string text, fault;
  };
  const Case cases[] = {
      {R"({"lanes": [)", "lane config does not parse: unexpected end of JSON input"},
      {R"({"lanes": []})", "the table has no lanes"},
      {R"({"lanes":[{"id":"x","effects":["llm.infer"],"driver":"Human"}]})",
       "lane config violates its laws:\n  lanes[0] x: unknown driver Human"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(base::fs::writeFileAtomic(file, c.text));
    testsupport::RunnerProcess runner(home.env({"LANES_FILE=" + file}), kToken);
    ASSERT_TRUE(runner.healthy());
    for (std::string path : {"/lanes", "/lanes/privacy"}) {
      Value v = runner.json(path == "/lanes" ? "GET" : "POST", path, Value::object(), 503);
      EXPECT_EQ(v["error"], "lanes_unconfigured") << path;
      EXPECT_EQ(v["message"], "lane table disabled: LANES_FILE \"" + file + "\": " + c.fault)
          << path;
    }
  }
}

class LanesFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new Home("lanes-file");
    std::string table = home_->dir() + "/lanes.json";
    ASSERT_TRUE(base::fs::writeFileAtomic(table, R"({"name":"desk","denyEgress":true,"lanes":[
      {"id":"b","effects":["human.approval"],"classes":["ops"],"driver":"human","who":"bo"},
      {"id":"a","effects":["human.approval"],"classes":["prod"],"driver":"human","who":"ana"},
      {"id":"lint","effects":["proc.exec"],"driver":"command","command":["true"]}]})"));
    // What the previous runner left open in lane a's queue.
    ASSERT_TRUE(base::fs::writeFileAtomic(
        home_->dir() + "/home/.vemora/approvals-a.json",
        R"({"next":7,"open":[{"id":"7","lane":"a","who":"ana","block":"ship","class":"prod",)"
        R"("subject":"release 1.4"},{"id":"6","lane":"a","who":"ana","block":"tag"}]})"));
    runner_ = new testsupport::RunnerProcess(home_->env({"LANES_FILE=" + table}), kToken);
    ASSERT_TRUE(runner_->healthy());
  }
  static void TearDownTestSuite() {
    delete runner_;
    delete home_;
  }
  static const testsupport::RunnerProcess& runner() { return *runner_; }
  static Value answer(const std::string& body, int status) {
    auto r = runner().send("POST", "/approvals/answer", body);
    EXPECT_EQ(r.status, status) << body << ": " << r.body;
    auto v = base::json::parse(r.body);
    return v ? *v : Value();
  }

  static Home* home_;
  static testsupport::RunnerProcess* runner_;
};
Home* LanesFile::home_ = nullptr;
testsupport::RunnerProcess* LanesFile::runner_ = nullptr;

TEST_F(LanesFile, ShowsTheTable) {
  auto lanes = runner().json("GET", "/lanes", nullptr, 200);
  EXPECT_EQ(lanes["name"], "desk");
  EXPECT_EQ(lanes["prefer"], "local");
  EXPECT_EQ(lanes["denyEgress"], true);
  ASSERT_EQ(lanes["lanes"].size(), 3u);
  EXPECT_EQ(lanes["lanes"][0]["id"], "b");
  EXPECT_EQ(lanes["lanes"][2]["id"], "lint");
}

TEST_F(LanesFile, MapsAGraphAndRefusesAnOversizeBody) {
  auto ex = runner().json(
      "POST", "/lanes/privacy",
      Value::parse(
          R"({"id":"g","blocks":[{"id":"ship","capabilities":[)"
          R"({"effect":"human.approval","scope":"class:prod"},{"effect":"llm.infer"}]}]})"),
      200);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["status"], "undecided");
  EXPECT_EQ(ex[0]["placements"][0]["lane"], "a");
  EXPECT_EQ(ex[0]["placements"][1]["reason"], "no lane covers this need");

  std::string big = R"({"id":"g","root":")" + std::string((8u << 20) + 16, 'x') + R"("})";
  auto r = runner().send("POST", "/lanes/privacy", big);
  EXPECT_EQ(r.status, 413);
  auto e = base::json::parse(r.body);
  ASSERT_TRUE(e) << r.body.substr(0, 200);
  EXPECT_EQ((*e)["error"], "too_large");
  EXPECT_EQ((*e)["message"], "request body exceeds 8 MiB");
}

TEST_F(LanesFile, OrphansFromThePreviousRunnerAreListedAndCleared) {
  auto list = runner().json("GET", "/approvals", nullptr, 200);
  EXPECT_EQ(base::json::encode(list),
            R"([{"id":"6","lane":"a","who":"ana","block":"tag","class":"","subject":"",)"
            R"("orphaned":true},{"id":"7","lane":"a","who":"ana","block":"ship","class":"prod",)"
            R"("subject":"release 1.4","orphaned":true}])");

  auto e = answer(R"({"lane":"a","id":"6","approved":null,"changes":"later"})", 400);
  EXPECT_EQ(e["error"], "no_verdict");
  e = answer(R"({"lane":"a","id":"6","approved":true,"note":"x"})", 400);
  EXPECT_EQ(e["error"], "not_an_answer");
  e = answer(R"({"lane":"c","id":"6","approved":true})", 404);
  EXPECT_EQ(e["message"], "no human lane named c");

  // A refusal is a verdict too: it clears the orphan, which reports that its run is gone.
  e = answer(R"({"lane":"a","id":"6","approved":false})", 404);
  EXPECT_EQ(e["error"], "unknown_approval");
  EXPECT_EQ(e["message"],
            "the run behind approval \"6\" did not survive a runner restart — start it again");
  e = answer(R"({"lane":"a","id":"6","approved":false})", 404);
  EXPECT_EQ(e["message"], "no approval is waiting under id \"6\"");

  list = runner().json("GET", "/approvals", nullptr, 200);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "7");
  auto saved = base::fs::readFile(home_->dir() + "/home/.vemora/approvals-a.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved,
            R"({"next":7,"open":[{"id":"7","lane":"a","who":"ana","block":"ship","class":"prod",)"
            R"("subject":"release 1.4","orphaned":true}]})");
}

}  // namespace
