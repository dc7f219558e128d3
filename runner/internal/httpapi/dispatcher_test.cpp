#include "runner/internal/fleet/dispatcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/fleet/agents_test_util.h"
#include "runner/internal/gitops/worktree.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/flow_lanes.h"
#include "runner/internal/httpapi/git_fixture_test.h"
#include "runner/internal/httpapi/run_wait_test.h"
#include "runner/internal/orch/orch.h"
#include "tests/support/eventually.h"
#include "tests/support/orchestrator/orchestrator.h"
#include "tests/support/process_state.h"
#include "tests/support/threads.h"

namespace runner::httpapi {

using runner::fleet::Dispatcher;
using runner::fleet::NewDispatcher;
using runner::fleet::ResultMap;
using runner::fleet::resultPoster;
using runner::fleet::RouteSpec;
using runner::fleet::RunRequest;
using runner::gitops::WorktreeInfo;
using runner::gitops::worktreeList;

namespace {

using agentstest::fakeTool;
using agentstest::readText;
using namespace std::chrono_literals;

class DispatcherTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ws_ = repo(m_->Root + "/app");
    rec_ = root_ + "/rec";
    ASSERT_TRUE(base::fs::makeDirAll(rec_));
    env_.set("FAKE_AGENT_DIR", rec_);
    for (const char* v : {"FAKE_CLAUDE_WORK", "FAKE_CLAUDE_REPLY", "FAKE_CODEX_WORK", "BOX_IMAGE",
                          "TERMINAL_TOKEN", "VEMORA_M2M_TOKEN"}) {
      env_.unset(v);
    }
  }
  void TearDown() override {
    disp_.reset();
    GitFixture::TearDown();
  }

  Dispatcher& make(int64_t slots = 3, resultPoster poster = nullptr) {
    disp_ = NewDispatcher(m_, std::move(poster), fakeTool("claude"), fakeTool("codex"), slots,
                          {fakeTool("agy"), fakeTool("gemini"), fakeTool("grok")});
    return *disp_;
  }

  static RunRequest request(std::string driver, std::string isolation = "") {
    RunRequest r;
    r.repoId = "app";
    r.scope.instruction = "add the notes";
    r.driver = std::move(driver);
    r.isolation = std::move(isolation);
    return r;
  }

  // The run once its status is final; waits on the run's wake-ups.
  fleet::Run waitFinal(const std::string& id) { return waitFinalRun(disp_->registry(), id); }
  // True once one of the run's lines holds `text`.
  bool waitLine(const std::string& id, const std::string& text) {
    auto [wake, unsubscribe] = disp_->registry().subscribe(id);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& l : disp_->registry().events(id)) {
        if (l.find(text) != std::string::npos) {
          unsubscribe();
          return true;
        }
      }
      (void)wake->popFor(1s);
    }
    unsubscribe();
    return false;
  }
  // A folder on PATH holding a docker that is the fake.
  void dockerOnPath() {
    std::string bin = root_ + "/bin";
    ASSERT_TRUE(base::fs::makeDirAll(bin));
    {
      std::ofstream out(bin + "/docker");
      out << "#!/bin/sh\nexec " << fakeTool("docker") << " \"$@\"\n";
    }
    ::chmod((bin + "/docker").c_str(), 0755);
    const char* path = ::getenv("PATH");
    env_.set("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
  }
  std::vector<std::string> recordedArgv(const std::string& file) {
    std::string text = readText(file);
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\0', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  base::Context ctx_;
  std::string ws_;
  std::string rec_;
  std::shared_ptr<Dispatcher> disp_;
};

TEST_F(DispatcherTest, StartRefusesRequestsItCannotRun) {
  Dispatcher& d = make();
  struct Case {
    std::string name;
    RunRequest req;
    std::string want;
  } cases[] = {
      {"no repo",
       [] {
         auto r = request("claude-cli");
         r.repoId = "";
         return r;
       }(),
       "repoId is required"},
      {"no instruction",
       [] {
         auto r = request("claude-cli");
         r.scope.instruction = "";
         return r;
       }(),
       "scope.instruction is required"},
      {"container without driver", request("", "container"),
       "container isolation knows only 'claude-cli' and 'claude-cli-ro' so far"},
      {"container with codex", request("codex-cli", "container"),
       "container isolation knows only 'claude-cli' and 'claude-cli-ro' so far"},
      {"other isolation", request("claude-cli", "vm"),
       "isolation must be 'worktree', 'inplace', or 'container'"},
      {"model",
       [] {
         auto r = request("claude-cli");
         r.model = "two words";
         return r;
       }(),
       "model must be a plain model id (letters, digits and . _ : - /)"},
      {"auto without router", request("auto"), "auto routing is not configured on this runner"},
      {"auto by route",
       [] {
         auto r = request("");
         r.route = RouteSpec{"auto", {}};
         return r;
       }(),
       "auto routing is not configured on this runner"},
      {"unknown driver", request("foo"), "unknown driver: foo"},
      {"repo id",
       [] {
         auto r = request("claude-cli");
         r.repoId = "..";
         return r;
       }(),
       "workspace id must match [A-Za-z0-9._-]+ (no path separators)"},
  };
  for (const auto& c : cases) {
    auto r = d.Start(ctx_, c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::isInputErr(r.error())) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(d.registry().list().empty());
  EXPECT_FALSE(d.canAutoRoute());
}

TEST_F(DispatcherTest, AReadOnlyWorkingRunGetsAThrowAwayWorktree) {
  Dispatcher& d = make();
  auto req = request("codex-cli", "inplace");
  req.readOnly = true;
  auto started = d.Start(ctx_, req);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, "queued");
  EXPECT_EQ(started->isolation, "worktree");
  fleet::Run run = waitFinal(started->id);
  EXPECT_EQ(run.status, "succeeded") << run.error;
  EXPECT_EQ(run.branch, "");
  std::string folder = m_->Root + "/.worktrees/app/" + run.id;
  EXPECT_EQ(run.worktreePath, folder);
  EXPECT_EQ(base::trim(readText(rec_ + "/cwd")), folder);
  // The removal is the run task's last step, after the final status: git drops its own record
  // of the worktree only after the folder, so the removal is over once git no longer lists it.
  EXPECT_TRUE(testsupport::eventually([&] {
    auto list = worktreeList(ctx_, ws_);
    return list && std::none_of(list->begin(), list->end(), [&](const WorktreeInfo& w) {
             return w.Path.ends_with("/" + run.id);
           });
  }));
  EXPECT_FALSE(base::fs::lstat(folder));
  EXPECT_EQ(git(ws_, {"rev-list", "--count", "--all"}), "1");
  // Its worktree went with the run, so there is nothing left to prune.
  auto pruned = d.Prune(ctx_, run.id);
  ASSERT_FALSE(pruned);
  EXPECT_NE(pruned.error().message().find("git worktree"), std::string::npos)
      << pruned.error().message();
}

TEST_F(DispatcherTest, AReadOnlyChatRunWorksInTheWorkspace) {
  Dispatcher& d = make();
  auto req = request("claude-chat", "inplace");
  req.readOnly = true;
  auto started = d.Start(ctx_, req);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->isolation, "inplace");
  fleet::Run run = waitFinal(started->id);
  EXPECT_EQ(run.status, "succeeded") << run.error;
  EXPECT_EQ(run.worktreePath, "");
  EXPECT_EQ(base::trim(readText(rec_ + "/cwd")), ws_);
  EXPECT_EQ(readText(rec_ + "/prompt"), "add the notes");
  EXPECT_TRUE(d.Prune(ctx_, run.id));  // no worktree: nothing to do
  EXPECT_FALSE(d.Prune(ctx_, "run-99"));
}

TEST_F(DispatcherTest, ContainerRunsGoThroughDocker) {
  dockerOnPath();
  Dispatcher& d = make();
  auto req = request("claude-cli", "container");
  req.readOnly = true;
  auto started = d.Start(ctx_, req);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->driver, "claude-cli-ro");
  EXPECT_EQ(started->isolation, "container");
  fleet::Run run = waitFinal(started->id);
  EXPECT_EQ(run.status, "succeeded") << run.error;
  std::string folder = m_->Root + "/.worktrees/app/" + run.id;
  EXPECT_EQ(run.worktreePath, folder);
  EXPECT_EQ(run.branch, "fh/run/" + run.id);
  std::vector<std::string> argv = recordedArgv(rec_ + "/docker.argv");
  ASSERT_GE(argv.size(), 9u);
  EXPECT_EQ(argv[4], folder + ":/w");
  EXPECT_EQ(argv[7], "ubuntu:24.04");
  EXPECT_EQ(argv.back(), "plan");
  // A container's worktree is not committed.
  EXPECT_EQ(git(ws_, {"rev-list", "--count", "fh/run/" + run.id}), "1");
  EXPECT_TRUE(base::fs::lstat(folder));
  ASSERT_TRUE(d.Prune(ctx_, run.id));
  EXPECT_FALSE(base::fs::lstat(folder));
}

TEST_F(DispatcherTest, OneSlotQueuesTheSecondRunAndCancelEndsBoth) {
  Dispatcher& d = make(1);
  env_.set("FAKE_CLAUDE_WORK", "slow");
  auto first = d.Start(ctx_, request("claude-cli"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(waitLine(first->id, "Thinking..."));
  pid_t child = std::stoi(readText(rec_ + "/child.pid"));
  auto second = d.Start(ctx_, request("claude-cli"));
  ASSERT_TRUE(second);
  EXPECT_EQ(d.registry().get(second->id).first.status, "queued");
  EXPECT_EQ(d.activeRuns(), 2);

  EXPECT_TRUE(d.Cancel(second->id));
  fleet::Run queued = d.registry().get(second->id).first;
  EXPECT_EQ(queued.status, "cancelled");
  EXPECT_EQ(queued.error, "cancelled by user");
  EXPECT_FALSE(d.Cancel(second->id));

  EXPECT_TRUE(d.Cancel(first->id));
  fleet::Run ended = waitFinal(first->id);
  EXPECT_EQ(ended.status, "cancelled");
  EXPECT_EQ(ended.error, "cancelled by user");
  EXPECT_FALSE(d.Cancel(first->id));
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(child); }));
  EXPECT_FALSE(d.Cancel("run-404"));

  // The slot is free again, and the queue did not keep the cancelled run.
  env_.unset("FAKE_CLAUDE_WORK");
  auto third = d.Start(ctx_, request("claude-cli"));
  ASSERT_TRUE(third);
  EXPECT_EQ(waitFinal(third->id).status, "succeeded");
  EXPECT_EQ(d.totalSlots(), 1);
}

TEST_F(DispatcherTest, KeptWorktreesAreCommittedByTheAgentAndResultsPosted) {
  testsupport::Orchestrator orch({"orch-token", "org-1"});
  auto client = std::make_shared<orch::Client>(orch::New(orch.url(), "orch-token", "org-1"));
  Dispatcher& d =
      make(3, [client](const base::Context& c, const std::string& task, const ResultMap& result) {
        return client->PostResult(c, task, result);
      });
  auto ledger = broker::OpenFileLedger(root_ + "/usage/usage.jsonl");
  ASSERT_TRUE(ledger);
  d.setLedger(*ledger);
  env_.set("TERMINAL_TOKEN", "terminal-secret-1").set("VEMORA_M2M_TOKEN", "m2m-secret-2");

  env_.set("FAKE_CLAUDE_WORK", "edit");
  auto req = request("claude-cli");
  req.branch = "feature-x";
  req.taskId = "task-1";
  auto edited = d.Start(ctx_, req);
  ASSERT_TRUE(edited);
  fleet::Run run = waitFinal(edited->id);
  EXPECT_EQ(run.status, "succeeded") << run.error;
  EXPECT_EQ(run.branch, "feature-x");
  EXPECT_EQ(run.connectionId, "claude-cli");
  ASSERT_TRUE(run.usage);
  EXPECT_EQ(run.usage->inputTokens, 12);
  ASSERT_EQ(orch.results().size(), 1u);
  base::json::Value posted = orch.results()[0].result;
  EXPECT_EQ(orch.results()[0].id, "task-1");
  EXPECT_EQ(posted["branch"], "feature-x");
  EXPECT_EQ(posted["worktree"], m_->Root + "/.worktrees/app/" + run.id);
  ASSERT_TRUE(posted.contains("commit"));
  std::string head = git(run.worktreePath, {"log", "-1", "--format=%h|%s|%an|%ae"});
  EXPECT_EQ(head, posted["commit"].get<std::string>() + "|fh run " + run.id +
                      "|Claude|claude@agents.vemora.localhost");
  std::string env = readText(rec_ + "/env");
  EXPECT_EQ(env.find("terminal-secret-1"), std::string::npos);
  EXPECT_EQ(env.find("m2m-secret-2"), std::string::npos);
  std::string usage = readText(root_ + "/usage/usage.jsonl");
  EXPECT_NE(usage.find("\"runId\":\"" + run.id + "\""), std::string::npos) << usage;
  EXPECT_NE(usage.find("\"surface\":\"headless_cli\""), std::string::npos) << usage;

  env_.unset("FAKE_CLAUDE_WORK");
  req.branch = "";
  req.taskId = "task-2";
  auto unchanged = d.Start(ctx_, req);
  ASSERT_TRUE(unchanged);
  run = waitFinal(unchanged->id);
  EXPECT_EQ(run.status, "succeeded") << run.error;
  ASSERT_EQ(orch.results().size(), 2u);
  posted = orch.results()[1].result;
  EXPECT_FALSE(posted.contains("commit"));
  EXPECT_EQ(posted["branch"], "fh/run/" + run.id);
  EXPECT_EQ(posted["worktree"], run.worktreePath);

  orch.setResultAnswer(500, R"({"error":"queue closed"})");
  req.taskId = "task-3";
  auto refused = d.Start(ctx_, req);
  ASSERT_TRUE(refused);
  run = waitFinal(refused->id);
  EXPECT_EQ(run.status, "failed");
  EXPECT_TRUE(run.error.starts_with("post result: ")) << run.error;
  EXPECT_NE(run.error.find("500"), std::string::npos) << run.error;
}

TEST_F(DispatcherTest, AFailedWorktreeEndsTheRunBeforeTheDriver) {
  Dispatcher& d = make();
  auto req = request("claude-cli");
  req.branch = "-bad";
  auto started = d.Start(ctx_, req);
  ASSERT_TRUE(started);
  fleet::Run run = waitFinal(started->id);
  EXPECT_EQ(run.status, "failed");
  EXPECT_TRUE(run.error.starts_with("worktree add: ")) << run.error;
  EXPECT_FALSE(run.usage);
  EXPECT_EQ(readText(rec_ + "/starts"), "");
}

TEST_F(DispatcherTest, RunIdsGoOnPastTheRunsOfAnEarlierRunner) {
  make();
  auto first = disp_->Start(ctx_, request("claude-cli"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "run-1");
  EXPECT_EQ(waitFinal(first->id).status, "succeeded");

  // A restart: the next runner finds the worktree folder and branch of run-1.
  make();
  auto second = disp_->Start(ctx_, request("claude-cli"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "run-2");
  fleet::Run run = waitFinal(second->id);
  EXPECT_EQ(run.status, "succeeded") << run.error;
  EXPECT_EQ(run.branch, "fh/run/run-2");
  ASSERT_TRUE(disp_->Prune(ctx_, second->id));

  // Only the branch of run-2 is left now, and it still counts.
  make();
  auto third = disp_->Start(ctx_, request("claude-cli"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, "run-3");
  run = waitFinal(third->id);
  EXPECT_EQ(run.status, "succeeded") << run.error;
  EXPECT_EQ(git(ws_, {"branch", "--list", "fh/run/*", "--format=%(refname:short)"}),
            "fh/run/run-1\nfh/run/run-2\nfh/run/run-3");
}

TEST_F(DispatcherTest, ARunWithoutAThreadEndsFailedAndFreesItsSlot) {
  fleet::DriverPrograms programs;
  programs.claude = fakeTool("claude");
  programs.codex = fakeTool("codex");
  // The first thread cannot be made, as when the system is out of threads.
  auto calls = std::make_shared<std::atomic<int>>(0);
  disp_ = std::make_shared<Dispatcher>(
      m_, nullptr, fleet::driverTable(programs), 1,
      [calls](std::function<void(std::stop_token)> body) {
        if (++*calls == 1) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::jthread(std::move(body));
      });
  auto req = request("claude-chat", "inplace");
  req.readOnly = true;
  auto refused = disp_->Start(ctx_, req);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(base::isInputErr(refused.error()));
  EXPECT_TRUE(refused.error().is(base::kNoThread));
  EXPECT_TRUE(refused.error().message().starts_with("cannot start: ")) << refused.error().message();
  auto runs = disp_->registry().list();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].error, refused.error().message());
  EXPECT_EQ(disp_->activeRuns(), 0);
  // The one slot was not kept for the run that never ran.
  auto started = disp_->Start(ctx_, req);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(waitFinal(started->id).status, "succeeded");
}

TEST_F(DispatcherTest, AskChatAnswersTheOutputOrSaysWhyNot) {
  Dispatcher& d = make();
  env_.set("FAKE_CLAUDE_REPLY", "  It is a parser.  ");
  auto answer = d.AskChat(ctx_, "claude-chat", ws_, "what is this?");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "It is a parser.");

  env_.set("FAKE_CLAUDE_REPLY", "   ");
  answer = d.AskChat(ctx_, "claude-chat", ws_, "what is this?");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "claude-chat said nothing");

  env_.set("FAKE_CLAUDE_WORK", "fail");
  answer = d.AskChat(ctx_, "claude-chat", ws_, "what is this?");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "claude-chat answered with status \"failed\"");

  answer = d.AskChat(ctx_, "foo", ws_, "hi");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "no chat driver \"foo\" on this machine");
}

// A driver that holds each run until the gate opens or the run is cancelled.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  int cancelled = 0;
  std::function<void()> onStart;

  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return entered >= n; });
  }
  bool waitCancelled(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return cancelled >= n; });
  }
};

fleet::DriverTable gatedDrivers(const std::shared_ptr<gate>& g) {
  fleet::runDriver held = [g](const base::Context& ctx, const std::string&, const std::string&,
                              const fleet::LineCallback& onLine,
                              const std::string&) -> base::Result<ResultMap> {
    {
      std::lock_guard lock(g->mu);
      ++g->entered;
      g->cv.notify_all();
    }
    if (g->onStart) g->onStart();
    auto woken = ctx.onCancel([g] {
      std::lock_guard lock(g->mu);
      g->cv.notify_all();
    });
    {
      std::unique_lock lock(g->mu);
      g->cv.wait(lock, [&] { return g->open || ctx.done(); });
      if (!g->open) {
        ++g->cancelled;
        g->cv.notify_all();
        return base::fail(ctx.err());
      }
    }
    if (onLine) onLine("done");
    ResultMap res;
    res["status"] = "succeeded";
    return res;
  };
  return {{"claude-cli", held}};
}

TEST_F(DispatcherTest, TheQueueHoldsItsCapAndEachSlotOneThread) {
  auto g = std::make_shared<gate>();
  disp_ = std::make_shared<Dispatcher>(m_, nullptr, gatedDrivers(g), 3);
  const size_t threadsBefore = testsupport::threadsOfThisProcess();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(disp_->Start(ctx_, request("claude-cli", "inplace")));
  ASSERT_TRUE(g->waitEntered(3));
  for (size_t i = 0; i < fleet::kMaxQueuedRuns; ++i) {
    auto queued = disp_->Start(ctx_, request("claude-cli", "inplace"));
    ASSERT_TRUE(queued) << i << ": " << queued.error().message();
  }
  auto refused = disp_->Start(ctx_, request("claude-cli", "inplace"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(fleet::kQueueFull));
  EXPECT_EQ(refused.error().message(),
            "256 agent runs are already waiting for a slot; try again when one of them has "
            "started");
  // Nothing of the refused run was kept.
  EXPECT_EQ(disp_->registry().list().size(), 3 + fleet::kMaxQueuedRuns);
  EXPECT_EQ(disp_->activeRuns(), static_cast<int64_t>(3 + fleet::kMaxQueuedRuns));
  EXPECT_EQ(disp_->workers(), 3);
  EXPECT_LE(testsupport::threadsOfThisProcess(), threadsBefore + 3 + 2);

  g->release();
  EXPECT_TRUE(testsupport::eventually([&] { return disp_->activeRuns() == 0; }));
  EXPECT_TRUE(testsupport::eventually([&] { return disp_->workers() == 0; }));
  std::vector<fleet::Run> kept = disp_->registry().list();
  EXPECT_EQ(kept.size(), fleet::kEndedRunsKept);
  for (const auto& run : kept) EXPECT_EQ(run.status, "succeeded") << run.id;
  // Room again once the queue has drained.
  auto again = disp_->Start(ctx_, request("claude-cli", "inplace"));
  ASSERT_TRUE(again);
  EXPECT_EQ(waitFinal(again->id).status, "succeeded");
}

TEST_F(DispatcherTest, ACancelAsTheDriverStartsEndsTheRunCancelled) {
  auto g = std::make_shared<gate>();
  std::atomic<bool> answered{false};
  g->onStart = [&] { answered = disp_->Cancel("run-1"); };
  disp_ = std::make_shared<Dispatcher>(m_, nullptr, gatedDrivers(g), 1);
  auto run = disp_->Start(ctx_, request("claude-cli", "inplace"));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->id, "run-1");
  fleet::Run ended = waitFinal(run->id);
  // The driver saw the cancel, after the hook had its answer.
  ASSERT_TRUE(g->waitCancelled(1));
  EXPECT_TRUE(answered);
  EXPECT_EQ(ended.status, "cancelled");
  EXPECT_EQ(ended.error, "cancelled by user");
  EXPECT_FALSE(disp_->Cancel(run->id));
}

TEST_F(DispatcherTest, ClosingCancelsQueuedStartingAndRunningRuns) {
  auto g = std::make_shared<gate>();
  disp_ = std::make_shared<Dispatcher>(m_, nullptr, gatedDrivers(g), 2);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i)
    ids.push_back(disp_->Start(ctx_, request("claude-cli", "inplace"))->id);
  ASSERT_TRUE(g->waitEntered(2));
  for (int i = 0; i < 3; ++i)
    ids.push_back(disp_->Start(ctx_, request("claude-cli", "inplace"))->id);
  disp_->close();
  for (const auto& id : ids) {
    fleet::Run run = disp_->registry().get(id).first;
    EXPECT_EQ(run.status, "cancelled") << id;
    EXPECT_EQ(run.error, "cancelled by user") << id;
  }
  EXPECT_EQ(g->entered, 2);
  EXPECT_EQ(g->cancelled, 2);
  EXPECT_EQ(disp_->workers(), 0);
  EXPECT_EQ(disp_->activeRuns(), 0);
  auto late = disp_->Start(ctx_, request("claude-cli", "inplace"));
  ASSERT_TRUE(late);
  EXPECT_EQ(disp_->registry().get(late->id).first.status, "cancelled");
}

TEST_F(DispatcherTest, PostingRunsPastTheQueueCapAnswers429AndQueuesNothing) {
  auto g = std::make_shared<gate>();
  disp_ = std::make_shared<Dispatcher>(m_, nullptr, gatedDrivers(g), 1);
  server_ = NewServer(m_, kToken, {}, disp_);
  server_->Register(mux_);
  const std::string run = R"({"repoId":"app","driver":"claude-cli","isolation":"inplace",)"
                          R"("scope":{"instruction":"add the notes"}})";
  ASSERT_EQ(serve("POST", "/runs", run).code(), 200);
  ASSERT_TRUE(g->waitEntered(1));
  for (size_t i = 0; i < fleet::kMaxQueuedRuns; ++i) {
    auto queued = serve("POST", "/runs", run);
    ASSERT_EQ(queued.code(), 200) << i << ": " << queued.body();
  }
  auto refused = serve("POST", "/runs", run);
  EXPECT_EQ(refused.code(), 429);
  EXPECT_EQ(refused.body(),
            R"({"error":"queue_full","message":"256 agent runs are already waiting for a slot; )"
            R"(try again when one of them has started"})"
            "\n");
  auto list = serve("GET", "/runs");
  ASSERT_EQ(list.code(), 200);
  EXPECT_EQ(body(list).size(), 1 + fleet::kMaxQueuedRuns);
  // Nor did the refusal take a number: the next run accepted follows the last one queued.
  g->release();
  EXPECT_TRUE(testsupport::eventually([&] { return disp_->activeRuns() == 0; }));
  auto again = serve("POST", "/runs", run);
  ASSERT_EQ(again.code(), 200) << again.body();
  EXPECT_EQ(body(again)["id"], fmt::format("run-{}", fleet::kMaxQueuedRuns + 2));
  EXPECT_EQ(waitFinal(body(again)["id"].get<std::string>()).status, "succeeded");
  server_->Close();
}

flowrun::AgentCall agentCall(const std::string& prompt) {
  flowrun::AgentCall call;
  call.Def.name = "writer";
  call.Def.prompt = prompt;
  call.Def.isolation = "inplace";
  call.Def.rail = "subscription";
  call.Prompt = prompt;
  call.Outs = {"summary"};
  return call;
}

TEST_F(DispatcherTest, AnAgentStepIsAFleetRunWhoseReplyGivesItsValues) {
  make();
  struct Case {
    const char* work;   // FAKE_CLAUDE_WORK, "" for none
    const char* reply;  // FAKE_CLAUDE_REPLY
    bool failed;
    std::string values, reason;
  } cases[] = {
      {"", R"({"summary": "notes", "extra": [1]})", false, R"({"extra":[1],"summary":"notes"})",
       ""},
      // Plain text is no values: the lane names the missing key.
      {"", "just prose", false, "{}", ""},
      {"fail", "", true, "{}", "the model refused the task"},
  };
  for (const auto& c : cases) {
    if (*c.work) {
      env_.set("FAKE_CLAUDE_WORK", c.work);
    } else {
      env_.unset("FAKE_CLAUDE_WORK");
    }
    env_.set("FAKE_CLAUDE_REPLY", c.reply);
    auto reply = sendToFleet(*disp_, ctx_, "app", agentCall("Write the notes."));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->Failed, c.failed) << c.reply;
    EXPECT_EQ(base::json::encode(reply->Values), c.values) << c.reply;
    EXPECT_EQ(reply->Reason, c.reason) << c.reply;
  }
  std::vector<fleet::Run> runs = disp_->registry().list();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].driver, "claude-cli");
  EXPECT_EQ(runs[0].scope.instruction, "Write the notes.");
  EXPECT_EQ(runs[2].status, "failed");
}

// The step stops waiting when its context ends; the fleet's run is the fleet's to end.
TEST_F(DispatcherTest, AnAgentStepLeftByItsContextLeavesTheFleetRunGoing) {
  make();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread stopper([&, cancel = cancel] {
    EXPECT_TRUE(waitLine("run-1", "Thinking..."));
    cancel();
  });
  auto reply = sendToFleet(*disp_, ctx, "app", agentCall("Take your time, fake:slow"));
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(base::kCanceled));
  EXPECT_TRUE(reply.error().message().starts_with("прогон run-1 не дождались: "))
      << reply.error().message();
  EXPECT_EQ(disp_->registry().get("run-1").first.status, "running");
  EXPECT_TRUE(disp_->Cancel("run-1"));
  EXPECT_EQ(waitFinal("run-1").status, "cancelled");
}

}  // namespace
}  // namespace runner::httpapi
