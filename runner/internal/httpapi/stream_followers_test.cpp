// The event streams of flow runs, agent runs and script runs over a real loopback server: a
// follower that waits holds no thread, every follower gets every frame once and in order with the
// final one, a follower that leaves is let go and one that does not read holds up nobody.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/http/testutil.h"
#include "base/json.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/flowrun/registry.h"
#include "runner/internal/httpapi/flow_frames.h"
#include "runner/internal/httpapi/seams_test.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/httpapi/sse_frames_test.h"
#include "tests/support/eventually.h"

namespace runner::httpapi {
namespace {

using base::http::testing::RawClient;
using base::http::testing::TestServer;
using base::http::testing::threadsOfThisProcess;
using base::json::Value;
using testsupport::eventually;

const std::string kFollowerToken(64, 's');

// One step for a person: the run waits for its approval, then for the answer.
const char* kAskFlow = R"json({"name":"ask","flow":{"name":"ask","blocks":[
  {"name":"confirm","kind":"non-deterministic","blade":"effect","capabilities":["human.approval"],
   "out":[{"name":"word","type":"note"}]}]},
 "run":{"lanes":{"lanes":[{"id":"human","effects":["human.approval"]}]},
  "bodies":{"confirm":{"lane":"human","ask":"go on?"}}}})json";

constexpr size_t kFollowers = 400;

class StreamFollowers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "followers.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = *base::fs::realPath(tmpl);
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/ws/proj"));
    auto m = std::make_shared<workspace::Manager>(root_ + "/ws");
    disp_ = fleet::NewDispatcher(m, nullptr, "claude", "codex", 1);
    server_ = NewServer(m, kFollowerToken, {}, disp_);
    server_->Register(mux_);
    http_ = std::make_unique<TestServer>([this](W& w, R& r) { mux_.serveHTTP(w, r); });
  }
  void TearDown() override {
    http_.reset();
    server_.reset();
    disp_.reset();
    (void)base::fs::removeAll(root_);
  }

  Value call(const std::string& method, const std::string& path, const std::string& body,
             int want) {
    base::http::Request r(method, path,
                          base::http::Headers{{"Authorization", "Bearer " + kFollowerToken}}, body);
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    EXPECT_EQ(w.code(), want) << method << " " << path << ": " << w.body();
    auto v = base::json::parse(w.body());
    return v ? *v : Value();
  }

  // A follower whose answer has begun: its head, and `first` when given.
  std::unique_ptr<RawClient> follow(const std::string& path, const std::string& first = "") {
    auto c = std::make_unique<RawClient>(http_->port());
    EXPECT_TRUE(c->send("GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        kFollowerToken + "\r\n\r\n"));
    std::string want = first.empty() ? "\r\n\r\n" : first;
    std::string got = c->readUntil([&](const std::string& b) { return b.find(want) != b.npos; });
    EXPECT_NE(got.find(want), std::string::npos) << got;
    return c;
  }

  // kFollowers followers of `path`, and whether they hold no thread each.
  std::vector<std::unique_ptr<RawClient>> manyFollow(const std::string& path,
                                                     const std::string& first = "") {
    std::vector<std::unique_ptr<RawClient>> all;
    for (int i = 0; i < 2; ++i) all.push_back(follow(path, first));
    const size_t base = threadsOfThisProcess();
    // The handler pool may grow to a thread a core while requests overlap; a thread a follower
    // would pass that by far.
    const size_t pool = std::max<size_t>(std::thread::hardware_concurrency(), 2);
    while (all.size() < kFollowers) all.push_back(follow(path, first));
    EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= base + pool; }))
        << threadsOfThisProcess() << " threads with " << kFollowers << " followers, " << base
        << " with 2";
    EXPECT_EQ(http_->server().connections(), kFollowers);
    return all;
  }

  // An agent run the registry holds as queued; the test writes its lines and its end.
  std::string queuedRun() {
    fleet::Run queued;
    queued.repoId = "proj";
    return disp_->registry().add(queued).id;
  }

  std::string root_;
  std::shared_ptr<fleet::Dispatcher> disp_;
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
  std::unique_ptr<TestServer> http_;
};

TEST_F(StreamFollowers, WaitingFlowRunFollowersHoldNoThreadAndSeeEveryStateToTheEnd) {
  call("PUT", "/flows/file?ws=proj", kAskFlow, 200);
  Value started = call("POST", "/flows/runs", R"({"name":"ask","ws":"proj"})", 200);
  const std::string id = started["id"];
  ASSERT_EQ(started["status"], "awaiting_approval");
  const std::string path = "/flows/runs/" + id + "/stream";
  auto followers = manyFollow(path, "event: state");

  call("POST", "/flows/runs/" + id + "/approve", "", 200);
  for (auto& f : followers) {
    std::string got = f->readUntil(
        [](const std::string& b) { return b.find(R"("status":"waiting")") != b.npos; });
    ASSERT_NE(got.find(R"("status":"waiting")"), std::string::npos) << got;
  }
  call("POST", "/flows/runs/" + id + "/answer", R"({"step":"confirm","values":{"word":"yes"}})",
       200);
  const std::vector<std::string> order = {"awaiting_approval", "running", "waiting", "running",
                                          "ok"};
  for (auto& f : followers) {
    auto frames = sseFrames(f->readUntil(answerEnded));
    ASSERT_GE(frames.size(), 4u);
    // Snapshots: changes close together may share one, but they come in the run's order.
    size_t at = 0;
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      ASSERT_EQ(frames[i].event, "state");
      auto state = base::json::parse(frames[i].data);
      ASSERT_TRUE(state);
      std::string status = (*state)["status"];
      while (at < order.size() && order[at] != status) ++at;
      EXPECT_LT(at, order.size()) << "frame " << i << " out of order: " << status;
      if (i == 0) {
        EXPECT_EQ(status, "awaiting_approval");
      }
    }
    EXPECT_EQ(at, order.size() - 1);
    EXPECT_EQ(frames.back().event, "done");
    EXPECT_EQ(frames.back().data, R"("ok")");
  }
  EXPECT_TRUE(eventually([&] { return http_->server().connections() == 0; }));
}

TEST_F(StreamFollowers, WaitingAgentRunFollowersHoldNoThreadAndGetEveryLineOnce) {
  const std::string id = queuedRun();
  auto followers = manyFollow("/runs/" + id + "/stream");

  constexpr int kLines = 100;
  for (int i = 0; i < kLines; ++i) disp_->registry().appendEvent(id, "line " + std::to_string(i));
  disp_->registry().setStatus(id, fleet::kRunSucceeded, "");
  for (auto& f : followers) {
    auto frames = sseFrames(f->readUntil(answerEnded));
    ASSERT_EQ(frames.size(), static_cast<size_t>(kLines + 1));
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(frames[i].event, "line");
      EXPECT_EQ(frames[i].data, "\"line " + std::to_string(i) + "\"");
    }
    EXPECT_EQ(frames.back().event, "done");
    EXPECT_EQ(frames.back().data, R"("succeeded")");
  }
  EXPECT_TRUE(eventually([&] { return http_->server().connections() == 0; }));
}

TEST_F(StreamFollowers, AFollowerThatDoesNotReadHoldsUpNobodyAndLosesNothing) {
  const std::string id = queuedRun();
  auto idle = follow("/runs/" + id + "/stream");
  auto leaving = follow("/runs/" + id + "/stream");
  leaving->close();
  EXPECT_TRUE(eventually([&] { return http_->server().connections() == 1; }));

  // Far more than the queue and the sockets hold, and more than the registry keeps in memory.
  constexpr int kLines = 50000;
  const std::string pad(200, 'p');
  for (int i = 0; i < kLines; ++i) disp_->registry().appendEvent(id, std::to_string(i) + pad);
  disp_->registry().setStatus(id, fleet::kRunSucceeded, "");
  auto check = [&](RawClient& c) {
    auto frames = sseFrames(c.readUntil(answerEnded, 60000));
    ASSERT_EQ(frames.size(), static_cast<size_t>(kLines + 1));
    for (int i = 0; i < kLines; ++i) {
      ASSERT_EQ(frames[i].data, "\"" + std::to_string(i) + pad + "\"") << i;
    }
    EXPECT_EQ(frames.back().data, R"("succeeded")");
  };
  auto late = follow("/runs/" + id + "/stream");
  check(*late);
  check(*idle);
}

TEST_F(StreamFollowers, ScriptRunFollowersGetTheLinesAndTheEnd) {
  Value made = call("POST", "/workspaces/proj/script-runs", R"({"cmd":"echo one; sleep 30"})", 201);
  const std::string id = made["id"];
  const std::string path = "/workspaces/proj/script-runs/" + id + "/stream";
  auto a = follow(path, "data: \"one\"");
  auto b = follow(path, "data: \"one\"");
  call("POST", "/workspaces/proj/script-runs/" + id + "/cancel", "", 200);
  for (auto* f : {a.get(), b.get()}) {
    auto frames = sseFrames(f->readUntil(answerEnded));
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front().data, "\"one\"");
    EXPECT_EQ(frames.back().event, "done");
    EXPECT_EQ(frames.back().data, R"("cancelled")");
  }
}

// A large state: a shell step's 8 MB of output, then a step for a person, where the run waits.
const char* kBigFlow = R"json({"name":"big","flow":{"name":"big","blocks":[
  {"name":"dump","kind":"compute","blade":"effect","capabilities":["shell.exec"],
   "out":[{"name":"text","type":"text"}]},
  {"name":"confirm","kind":"non-deterministic","blade":"effect","capabilities":["human.approval"],
   "out":[{"name":"word","type":"note"}]}]},
 "run":{"lanes":{"lanes":[{"id":"shell.local","effects":["shell.exec"]},
                          {"id":"human","effects":["human.approval"]}]},
  "bodies":{"dump":{"lane":"shell.local","run":"head -c 8000000 /dev/zero | tr '\\0' a"},
            "confirm":{"lane":"human","ask":"go on?"}}}})json";

// Followers of a run share one frame of its state: a hundred of them, reading or not, hold what
// one holds, within the budget, and it is given back when they leave.
TEST_F(StreamFollowers, FlowRunFollowersShareOneFrameWithinTheBudget) {
  ASSERT_TRUE(base::fs::makeDirAll(root_ + "/ws/big"));
  call("PUT", "/flows/file?ws=big", kBigFlow, 200);
  Value started = call("POST", "/flows/runs", R"({"name":"big","ws":"big"})", 200);
  const std::string id = started["id"];
  call("POST", "/flows/runs/" + id + "/approve", "", 200);
  ASSERT_TRUE(
      eventually([&] { return call("GET", "/flows/runs/" + id, "", 200)["status"] == "waiting"; }));
  auto& frames = *HandlerSeams::flowFrames(*server_);
  std::vector<std::unique_ptr<RawClient>> followers;
  for (int i = 0; i < 100; ++i) {
    followers.push_back(follow("/flows/runs/" + id + "/stream", "event: state"));
    EXPECT_LE(frames.held(), kFlowFollowBudget);
  }
  // A few read their frame to the end; the others read nothing more.
  for (int i = 0; i < 3; ++i) {
    std::string got = followers[i]->readUntil(
        [](const std::string& b) { return b.find(R"("status":"waiting")") != b.npos; }, 30000);
    EXPECT_NE(got.find(R"("status":"waiting")"), std::string::npos);
  }
  EXPECT_GT(frames.held(), 8'000'000u);
  EXPECT_LT(frames.held(), 2 * 8'100'000u);
  followers.clear();
  EXPECT_TRUE(eventually([&] { return http_->server().connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return frames.held() == 0; })) << frames.held();
  call("POST", "/flows/runs/" + id + "/cancel", "", 200);
}

// Runs that wait for a person hold no thread; past the cap a new one is refused with 429.
TEST_F(StreamFollowers, WaitingFlowRunsHoldNoThreadAndPastTheCapANewOneGets429) {
  call("PUT", "/flows/file?ws=proj", kAskFlow, 200);
  call("POST", "/flows/runs", R"({"name":"ask","ws":"proj"})", 200);
  const size_t base = threadsOfThisProcess();
  std::vector<std::string> ids;
  for (size_t i = 0; i < flowrun::kMaxWaitingFlowRuns - 1; ++i) {
    Value started = call("POST", "/flows/runs", R"({"name":"ask","ws":"proj"})", 200);
    ids.push_back(started["id"]);
    call("POST", "/flows/runs/" + ids.back() + "/approve", "", 200);
  }
  for (const auto& id : ids) {
    ASSERT_TRUE(eventually(
        [&] { return call("GET", "/flows/runs/" + id, "", 200)["status"] == "waiting"; }));
  }
  EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= base + 2; }))
      << threadsOfThisProcess() << " threads, " << base << " before";
  Value refused = call("POST", "/flows/runs", R"({"name":"ask","ws":"proj"})", 429);
  EXPECT_EQ(refused["error"], "too_many_waiting_runs");
  EXPECT_EQ(refused["message"],
            "this runner already holds 300 flow runs that wait for a person (an approval or an "
            "answer); approve, answer or cancel one of them before starting another");
  call("POST", "/flows/runs/" + ids.front() + "/cancel", "", 200);
  call("POST", "/flows/runs", R"({"name":"ask","ws":"proj"})", 200);
}

}  // namespace
}  // namespace runner::httpapi
