// Agent runs that ended, over a real loopback server: memory keeps few of their lines, and their
// lines, their events and their streams answer as they did while memory held them all.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/http/testutil.h"
#include "base/json.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/httpapi/sse_frames_test.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

using base::http::testing::RawClient;
using base::http::testing::TestServer;
using base::json::Value;

const std::string kEndedToken(64, 'e');

class EndedRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *base::fs::realPath(dir_.path());
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/ws/proj"));
    auto m = std::make_shared<workspace::Manager>(root_ + "/ws");
    disp_ = fleet::NewDispatcher(m, nullptr, "claude", "codex", 1);
    server_ = NewServer(m, kEndedToken, {}, disp_);
    server_->Register(mux_);
    http_ = std::make_unique<TestServer>([this](W& w, R& r) { mux_.serveHTTP(w, r); });
  }
  void TearDown() override {
    http_.reset();
    server_.reset();
    disp_.reset();
  }

  fleet::runRegistry& reg() { return disp_->registry(); }

  Value call(const std::string& method, const std::string& path, int want = 200) {
    base::http::Request r(method, path,
                          base::http::Headers{{"Authorization", "Bearer " + kEndedToken}}, "");
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    EXPECT_EQ(w.code(), want) << method << " " << path << ": " << w.body().substr(0, 300);
    auto v = base::json::parse(w.body());
    return v ? *v : Value();
  }

  // A run that printed `lines` lines made by `line` and ended with `status`.
  std::string endedRun(int lines, const std::function<std::string(int)>& line,
                       std::string_view status = fleet::kRunSucceeded) {
    fleet::Run run;
    run.repoId = "proj";
    std::string id = reg().add(run).id;
    reg().setStatus(id, fleet::kRunRunning, "");
    for (int i = 0; i < lines; ++i) reg().appendEvent(id, line(i));
    reg().setStatus(id, status, status == fleet::kRunFailed ? "boom" : "");
    return id;
  }

  // Every frame of the run's stream, opened now.
  std::vector<SseFrame> stream(const std::string& id) {
    RawClient c(http_->port());
    EXPECT_TRUE(c.send("GET /runs/" + id + "/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                       kEndedToken + "\r\n\r\n"));
    return sseFrames(c.readUntil(answerEnded, 60000));
  }

  testsupport::TempDir dir_;
  std::string root_;
  std::shared_ptr<fleet::Dispatcher> disp_;
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
  std::unique_ptr<TestServer> http_;
};

std::string lineOf(int i) { return "line " + std::to_string(i); }

TEST_F(EndedRuns, EventsAndTheRunAnswerFromTheFileAsTheyDidFromMemory) {
  constexpr int kLines = 9'000;
  const std::string id = endedRun(kLines, lineOf);
  ASSERT_EQ(reg().linesHeld(id), fleet::kEndedRunLinesKept);

  Value got = call("GET", "/runs/" + id);
  EXPECT_EQ(got["run"]["id"], id);
  EXPECT_EQ(got["run"]["status"], "succeeded");
  EXPECT_EQ(call("GET", "/runs").size(), 1u);

  struct Case {
    int since;
    int first;  // the first line answered
    int count;
  } cases[] = {
      {0, 0, kLines},                  // from the file, whole
      {-4, 0, kLines},                 // below zero: from line 0
      {4000, 4000, 5000},              // from the file into what memory holds
      {kLines - 10, kLines - 10, 10},  // what memory holds
      {kLines, kLines, 0},             // read to the end
      {kLines + 7, kLines, 0},         // past it
  };
  for (const auto& c : cases) {
    Value ev = call("GET", "/runs/" + id + "/events?since=" + std::to_string(c.since));
    EXPECT_EQ(ev["status"], "succeeded") << c.since;
    EXPECT_EQ(ev["next"], kLines) << c.since;
    EXPECT_FALSE(ev.contains("dropped")) << c.since;
    ASSERT_TRUE(ev["lines"].is_array()) << c.since;
    ASSERT_EQ(ev["lines"].size(), size_t(c.count)) << c.since;
    if (c.count > 0) {
      EXPECT_EQ(ev["lines"].front(), lineOf(c.first)) << c.since;
      EXPECT_EQ(ev["lines"].back(), lineOf(kLines - 1)) << c.since;
    }
  }
}

TEST_F(EndedRuns, AFollowerOrAPollerOfAnEndedRunGetsEveryLineFromItsFileThenTheEnd) {
  constexpr int kLines = 30'000;
  const std::string first = endedRun(kLines, lineOf);
  // Runs that ended after it fill the budget: memory lets go of its lines first.
  const std::string pad(1000, 'p');
  const size_t later = 2 * fleet::kEndedRunsMemoryBudget / fleet::kEndedRunWindowBytes;
  std::string newest;
  for (size_t r = 0; r < later; ++r) {
    newest = endedRun(
        100, [&](int i) { return std::to_string(i) + pad; }, fleet::kRunFailed);
  }
  ASSERT_EQ(reg().linesHeld(first), 0u);
  ASSERT_GT(reg().linesHeld(newest), 0u);
  EXPECT_LE(reg().endedBytesHeld(), fleet::kEndedRunsMemoryBudget);

  std::vector<SseFrame> frames = stream(first);
  ASSERT_EQ(frames.size(), size_t(kLines + 1));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(frames[i].event, "line") << i;
    ASSERT_EQ(frames[i].data, "\"" + lineOf(i) + "\"") << i;
  }
  EXPECT_EQ(frames.back().event, "done");
  EXPECT_EQ(frames.back().data, R"("succeeded")");

  // A client polling with the last `next` gets each line once, in order.
  std::vector<std::string> polled;
  for (int64_t since = 0;;) {
    Value ev = call("GET", "/runs/" + first + "/events?since=" + std::to_string(since));
    EXPECT_EQ(ev["status"], "succeeded");
    for (const auto& l : ev["lines"]) polled.push_back(l.get<std::string>());
    if (ev["lines"].empty()) break;
    EXPECT_LE(ev["lines"].size(), fleet::kRunLinesKept + fleet::kRunReplayLines);
    since = ev["next"].get<int64_t>();
  }
  ASSERT_EQ(polled.size(), size_t(kLines));
  for (int i = 0; i < kLines; i += 997) EXPECT_EQ(polled[i], lineOf(i));
  EXPECT_EQ(polled.back(), lineOf(kLines - 1));

  std::vector<SseFrame> last = stream(newest);
  ASSERT_EQ(last.size(), 101u);
  EXPECT_EQ(last.front().data, "\"0" + pad + "\"");
  EXPECT_EQ(last.back().data, R"("failed")");
  Value run = call("GET", "/runs/" + newest);
  EXPECT_EQ(run["run"]["status"], "failed");
  EXPECT_EQ(run["run"]["error"], "boom");
  EXPECT_EQ(call("GET", "/runs").size(), later + 1);
}

}  // namespace
}  // namespace runner::httpapi
