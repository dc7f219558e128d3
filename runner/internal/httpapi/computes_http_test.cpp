#include "runner/internal/httpapi/computes_http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "base/fs.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/workspace/script_run.h"
#include "runner/internal/workspace/workspace.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

using base::json::Value;
using workspace::ScriptRun;
using workspace::scriptRunState;

class ComputesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *base::fs::realPath(tmp_.path());
    mgr_ = std::make_shared<workspace::Manager>(workspace::Manager{root_});
    disp_ = std::make_shared<fleet::Dispatcher>(mgr_, nullptr, fleet::DriverTable{}, 1);
    terms_ = terminal::Registry::NewRegistry(base::Context::background());
    scripts_ = std::make_shared<workspace::ScriptRuns>();
  }
  Value get() {
    ComputesHttp h(terms_, scripts_, disp_);
    base::http::Request r("GET", "/computes", {}, "");
    base::http::ResponseRecorder w;
    h.handleComputes(w, r);
    EXPECT_EQ(w.code(), 200);
    auto v = base::json::parse(w.body());
    return v ? *v : Value();
  }
  std::shared_ptr<scriptRunState> script(const std::string& id) {
    ScriptRun m;
    m.id = id;
    m.status = "running";
    auto st = std::make_shared<scriptRunState>(m);
    return st;
  }

  testsupport::TempDir tmp_{"vemora-computes"};
  std::string root_;
  std::shared_ptr<workspace::Manager> mgr_;
  std::shared_ptr<fleet::Dispatcher> disp_;
  std::shared_ptr<terminal::Registry> terms_;
  std::shared_ptr<workspace::ScriptRuns> scripts_;
};

TEST_F(ComputesTest, EmptyRegistriesGiveEmptyLists) {
  Value v = get();
  EXPECT_EQ(v["shells"], Value::array());
  EXPECT_EQ(v["scripts"], Value::array());
  EXPECT_EQ(v["runs"], Value::array());
  EXPECT_EQ(v["sampled"], true);
  EXPECT_EQ(v["runner"]["pid"], ::getpid());
  EXPECT_EQ(v["runner"]["build"], "0.7.84");
  EXPECT_EQ(v["runner"]["procs"], 1);
  EXPECT_GT(v["runner"]["rssKb"].get<int64_t>(), 0);
  EXPECT_GE(v["total"]["procs"].get<int64_t>(), 1);
  EXPECT_GT(v["machine"]["cpus"].get<int64_t>(), 0);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"machine", "runner", "shells", "scripts", "runs",
                                            "total", "sampled"}));
}

TEST_F(ComputesTest, OnlyRunningScriptsInAGroupAndOnlyLiveRuns) {
  // A finished run and one that has no group yet are left out.
  auto done = script("run-done");
  done->finish("succeeded", 0);
  scripts_->add(done);
  scripts_->add(script("run-nogroup"));
  auto live = script("run-live");
  scripts_->add(live);
  scripts_->start(live, workspace::RunFolder{root_, ""}, "sleep 30 & sleep 30; wait", std::nullopt);

  auto& reg = disp_->registry();
  std::map<std::string, std::string> ids;
  for (const char* status : {"queued", "running", "succeeded", "failed", "cancelled"}) {
    fleet::Run run = reg.add(fleet::Run{});
    if (std::string_view(status) != "queued") reg.setStatus(run.id, status, "");
    ids[status] = run.id;
  }

  Value v;
  // Both sleeps are in the group once the shell has started them.
  ASSERT_TRUE(testsupport::eventually([&] {
    v = get();
    return v["scripts"].size() == 1 && v["scripts"][0]["procs"].get<int64_t>() >= 3;
  })) << v.dump();
  const Value& s = v["scripts"][0];
  EXPECT_EQ(s["id"], "run-live");
  EXPECT_GT(s["pgid"].get<int64_t>(), 0);
  EXPECT_GT(s["rssKb"].get<int64_t>(), 0);
  // The runner's tree holds the script's processes.
  EXPECT_GE(v["total"]["procs"].get<int64_t>(), 1 + s["procs"].get<int64_t>());

  ASSERT_EQ(v["runs"].size(), 2u);
  std::set<std::string> listed;
  for (const auto& run : v["runs"]) listed.insert(run["id"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{ids["queued"], ids["running"]}));
  scripts_->stop();
}

TEST_F(ComputesTest, WithoutAProcessListerTheFiguresAreZero) {
  auto live = script("run-live");
  scripts_->add(live);
  scripts_->start(live, workspace::RunFolder{root_, ""}, "sleep 30", std::nullopt);
  ASSERT_TRUE(testsupport::eventually([&] { return !scripts_->liveProcs().empty(); }));
  {
    testsupport::ScopedEnv env;
    env.set("PATH", tmp_ / "nothing-here");
    Value v = get();
    EXPECT_EQ(v["sampled"], false);
    Value zero = *base::json::parse(R"({"rssKb":0,"cpu":0.0,"procs":0})");
    EXPECT_EQ(v["total"], zero);
    EXPECT_EQ(v["runner"]["rssKb"], 0);
    EXPECT_EQ(v["runner"]["procs"], 0);
    ASSERT_EQ(v["scripts"].size(), 1u);
    EXPECT_EQ(v["scripts"][0]["procs"], 0);
    EXPECT_EQ(v["machine"]["memTotalKb"], 0);
  }
  scripts_->stop();
}

}  // namespace
}  // namespace runner::httpapi
