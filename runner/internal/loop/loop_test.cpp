#include "runner/internal/loop/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "tests/support/orchestrator/orchestrator.h"

namespace runner::loop {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// In-memory queue: each call to Next takes the next scripted answer; past the script, `onIdle`
// runs and the queue is idle.
class ScriptedQueue : public Puller, public Poster {
 public:
  using NextAnswer = base::Result<std::optional<orch::Task>>;
  std::deque<NextAnswer> script;
  std::function<void()> onIdle;
  base::Status postAnswer;
  std::vector<std::pair<std::string, base::json::Value>> posted;
  int nextCalls = 0;

  NextAnswer Next(const base::Context&) override {
    ++nextCalls;
    if (script.empty()) {
      if (onIdle) onIdle();
      return std::optional<orch::Task>();
    }
    NextAnswer a = std::move(script.front());
    script.pop_front();
    return a;
  }
  base::Status PostResult(const base::Context&, std::string_view id,
                          const base::json::Value& result) override {
    // As the orchestrator client sends it.
    posted.emplace_back(std::string(id), base::json::sorted(result));
    return postAnswer;
  }
};

class RecordingExecutor : public Executor {
 public:
  std::string runner = "claude-code";
  std::optional<base::Error> fails;
  std::vector<std::string> payloads;

  base::Result<executor::ResultMap> Execute(const base::Context&,
                                            const executor::Payload& p) override {
    payloads.push_back(base::json::encode(p));
    if (fails) return base::fail(*fails);
    return executor::ResultMap{
        {"status", "succeeded"}, {"runner", runner}, {"outputs", {{"n", 1}}}};
  }
  std::string_view Runner() const override { return runner; }
};

orch::Task task(const std::string& id, const std::string& side = "build") {
  orch::Task t;
  t.ID = id;
  t.Side = side;
  t.Payload = {{"instruction", "do " + id}};
  return t;
}

// The line log written to a file the test reads back.
class LogFile {
 public:
  LogFile() {
    char tmpl[] = "/tmp/loop-test-log-XXXXXX";
    fd_.reset(::mkstemp(tmpl));
    path_ = tmpl;
  }
  ~LogFile() {
    fd_.reset();
    ::unlink(path_.c_str());
  }
  fernhold::LineLogger logger() const { return fernhold::LineLogger(fernhold::Logger(fd_.get())); }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

class LoopTest : public ::testing::Test {
 protected:
  Deps deps() {
    Deps d;
    d.puller = &queue;
    d.poster = &queue;
    d.executor = &exec;
    d.logger = log.logger();
    return d;
  }
  ScriptedQueue queue;
  RecordingExecutor exec;
  LogFile log;
};

TEST_F(LoopTest, OnceWithAnIdleQueueDoesNothing) {
  auto r = Once(base::Context::background(), deps());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(exec.payloads.empty());
  EXPECT_TRUE(queue.posted.empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(LoopTest, OnceRunsAndPostsATask) {
  queue.script.push_back(std::optional(task("t1", "left")));
  auto r = Once(base::Context::background(), deps());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  ASSERT_EQ(exec.payloads.size(), 1u);
  EXPECT_EQ(exec.payloads[0], R"({"instruction":"do t1"})");
  ASSERT_EQ(queue.posted.size(), 1u);
  EXPECT_EQ(queue.posted[0].first, "t1");
  EXPECT_EQ(base::json::encode(queue.posted[0].second),
            R"({"outputs":{"n":1},"runner":"claude-code","status":"succeeded"})");
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("msg=\"task t1 (left) picked up\""));
  EXPECT_THAT(text, HasSubstr("msg=\"task t1 result posted\""));
}

TEST_F(LoopTest, ExecutorErrorIsPostedUnderTheExecutorThatRan) {
  for (const char* runner : {"claude-code", "openai-codex"}) {
    queue.posted.clear();
    exec.runner = runner;
    exec.fails = base::Error("exec: \"codex\": executable file not found in $PATH");
    queue.script.push_back(std::optional(task("t")));
    auto r = Once(base::Context::background(), deps());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(queue.posted.size(), 1u);
    EXPECT_EQ(queue.posted[0].second,
              (base::json::Value{{"error", "exec: \"codex\": executable file not found in $PATH"},
                                 {"runner", runner},
                                 {"status", "failed"}}));
  }
}

TEST_F(LoopTest, OnceErrors) {
  queue.script.push_back(base::fail(base::Error("next: unexpected status 500: down")));
  auto r = Once(base::Context::background(), deps());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "next: unexpected status 500: down");
  EXPECT_TRUE(exec.payloads.empty());

  queue.script.push_back(std::optional(task("t2")));
  queue.postAnswer = base::fail(base::Error("post result: unexpected status 204: "));
  r = Once(base::Context::background(), deps());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "post result: unexpected status 204: ");
  EXPECT_EQ(exec.payloads.size(), 1u);
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("result posted")));
}

TEST_F(LoopTest, NoLoggerLogsNothing) {
  Deps d = deps();
  d.logger.reset();
  queue.script.push_back(std::optional(task("t")));
  ASSERT_TRUE(Once(base::Context::background(), d).has_value());
  EXPECT_EQ(log.text(), "");
}

// Runs `Run` with a long interval under a watchdog; true when the watchdog had to end it.
struct Watched {
  base::Error err;
  bool watchdogFired = false;
};
Watched runWatched(const base::Context& ctx, base::CancelFunc cancel, const Deps& d,
                   base::Duration interval) {
  std::atomic<bool> fired = false;
  std::atomic<bool> over = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !over; ++i) std::this_thread::sleep_for(10ms);
    if (!over) {
      fired = true;
      cancel();
    }
  });
  Watched w;
  w.err = loop::Run(ctx, d, interval);
  over = true;
  watchdog.join();
  w.watchdogFired = fired;
  return w;
}

TEST_F(LoopTest, RunTakesQueuedTasksBackToBack) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  queue.script.push_back(std::optional(task("a")));
  queue.script.push_back(std::optional(task("b")));
  // Idle on the third poll: ending the run there proves no interval passed between the tasks.
  queue.onIdle = cancel;
  Watched w = runWatched(ctx, cancel, deps(), std::chrono::hours(1));
  EXPECT_FALSE(w.watchdogFired);
  EXPECT_TRUE(w.err.is(base::kCanceled));
  EXPECT_EQ(queue.nextCalls, 3);
  ASSERT_EQ(queue.posted.size(), 2u);
  EXPECT_EQ(queue.posted[0].first, "a");
  EXPECT_EQ(queue.posted[1].first, "b");
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("stopped")));
}

TEST_F(LoopTest, RunLogsErrorsAndTriesAgainAfterAnInterval) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  queue.script.push_back(base::fail(base::Error("decode task: EOF")));
  queue.script.push_back(std::optional(task("t")));
  queue.onIdle = cancel;
  Watched w = runWatched(ctx, cancel, deps(), 1ms);
  EXPECT_FALSE(w.watchdogFired);
  EXPECT_TRUE(w.err.is(base::kCanceled));
  EXPECT_EQ(queue.nextCalls, 3);
  EXPECT_EQ(queue.posted.size(), 1u);
  EXPECT_THAT(log.text(), HasSubstr("msg=\"loop error: decode task: EOF\""));
}

TEST_F(LoopTest, RunWaitsOneIntervalWhenIdle) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  constexpr auto kInterval = 20ms;
  std::vector<std::chrono::steady_clock::time_point> polls;
  queue.onIdle = [&, cancel = cancel] {
    polls.push_back(std::chrono::steady_clock::now());
    if (polls.size() == 3) cancel();
  };
  Watched w = runWatched(ctx, cancel, deps(), kInterval);
  EXPECT_FALSE(w.watchdogFired);
  EXPECT_EQ(queue.nextCalls, 3);
  // A loop that polled again at once would come back early; a slow machine only comes later.
  ASSERT_EQ(polls.size(), 3u);
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], kInterval) << i;
}

TEST_F(LoopTest, RunEndsAtOnceWhenTheContextEndsDuringAWait) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::atomic<bool> polled = false;
  queue.onIdle = [&] { polled = true; };
  std::thread canceler([&, cancel = cancel] {
    while (!polled) std::this_thread::sleep_for(1ms);
    cancel();
  });
  Watched w = runWatched(ctx, cancel, deps(), std::chrono::hours(1));
  canceler.join();
  EXPECT_FALSE(w.watchdogFired);
  EXPECT_TRUE(w.err.is(base::kCanceled));
  EXPECT_EQ(queue.nextCalls, 1);
}

TEST_F(LoopTest, RunWithAnEndedContextDoesNotPoll) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), base::Duration(0));
  base::Error err = loop::Run(ctx, deps(), 1ms);
  cancel();
  EXPECT_TRUE(err.is(base::kDeadlineExceeded));
  EXPECT_EQ(queue.nextCalls, 0);
}

TEST(Sleep, PassesOrEnds) {
  EXPECT_TRUE(sleep(base::Context::background(), 1ms));
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  EXPECT_FALSE(sleep(ctx, std::chrono::hours(1)));
}

TEST(ClientQueue, OneTaskThroughTheOrchestrator) {
  testsupport::Orchestrator orch({"tok", "org"});
  orch.addTask(*base::json::parse(R"({"id":"t/1","side":"s","payload":{"instruction":"x"}})"));
  ClientQueue q(orch::New(orch.url(), "tok", "org"));
  RecordingExecutor exec;
  Deps d{&q, &q, &exec, std::nullopt};
  auto r = Once(base::Context::background(), d);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  auto posted = orch.results();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, "t/1");
  EXPECT_EQ(posted[0].result["status"], "succeeded");
  r = Once(base::Context::background(), d);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(orch.refused(), 0u);
}

}  // namespace
}  // namespace runner::loop
