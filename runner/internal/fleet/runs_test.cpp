#include "runner/internal/fleet/runs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/tempdir.h"

namespace runner::fleet {
namespace {

fleet::Run runOf(std::string repo, std::string driver = "") {
  fleet::Run r;
  r.repoId = std::move(repo);
  r.driver = std::move(driver);
  return r;
}

TEST(RunRegistry, NumbersRunsFromOneAndKeepsAFinalStatus) {
  runRegistry reg;
  fleet::Run a = reg.add(runOf("app", "claude-cli"));
  fleet::Run b = reg.add(runOf("other", "codex-cli"));
  EXPECT_EQ(a.id, "run-1");
  EXPECT_EQ(b.id, "run-2");
  EXPECT_EQ(a.status, "queued");
  EXPECT_EQ(a.createdAt, a.updatedAt);

  reg.setStatus("run-1", kRunRunning, "");
  reg.setStatus("run-1", kRunCancelled, "cancelled by user");
  auto before = reg.get("run-1").first.updatedAt;
  reg.setStatus("run-1", kRunFailed, "exit status 1");
  reg.setStatus("run-1", kRunSucceeded, "");
  auto [got, found] = reg.get("run-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(got.status, "cancelled");
  EXPECT_EQ(got.error, "cancelled by user");
  EXPECT_EQ(got.updatedAt, before);

  // An empty error clears an earlier one while the status is not final.
  reg.setStatus("run-2", kRunRunning, "warming up");
  reg.setStatus("run-2", kRunRunning, "");
  EXPECT_EQ(reg.get("run-2").first.error, "");

  EXPECT_FALSE(reg.get("run-3").second);
  reg.setStatus("run-3", kRunFailed, "nothing");  // no such run: changes nothing
  EXPECT_FALSE(reg.get("run-3").second);
  EXPECT_EQ(reg.active(), 1);
}

TEST(RunRegistry, CopiesDoNotChangeWithTheRegistry) {
  runRegistry reg;
  fleet::Run added = reg.add(runOf("app"));
  fleet::Run got = reg.get(added.id).first;
  std::vector<fleet::Run> listed = reg.list();
  reg.appendEvent(added.id, "one");
  std::vector<std::string> lines = reg.events(added.id);
  reg.setMeta(added.id, "fh/run/run-1", "/w/.worktrees/app/run-1");
  reg.setStatus(added.id, kRunRunning, "");
  reg.appendEvent(added.id, "two");

  EXPECT_EQ(added.status, "queued");
  EXPECT_EQ(got.status, "queued");
  EXPECT_EQ(got.branch, "");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].worktreePath, "");
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
  EXPECT_EQ(reg.events(added.id), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(reg.get(added.id).first.branch, "fh/run/run-1");
  EXPECT_TRUE(runRegistry().list().empty());
}

TEST(RunRegistry, AWatchHearsEachChangeUntilItEndsAndThenLetsGoOfItsNotice) {
  runRegistry reg;
  std::string id = reg.add(runOf("app")).id;
  auto heard = std::make_shared<int>(0);
  std::weak_ptr<int> held = heard;
  auto stop = reg.watch(id, [heard] { ++*heard; });
  reg.appendEvent(id, "one");
  reg.appendEvent(id, "two");
  reg.setStatus(id, kRunSucceeded, "");
  EXPECT_EQ(*heard, 3);
  heard.reset();
  EXPECT_FALSE(held.expired());
  stop();
  stop();  // a second call does nothing
  EXPECT_TRUE(held.expired());
  reg.appendEvent(id, "after");  // nobody left to tell
}

TEST(RunRegistry, TwoChangesLeaveOneSignalAndAReReadSeesBoth) {
  runRegistry reg;
  std::string id = reg.add(runOf("app")).id;
  auto [wake, unsubscribe] = reg.subscribe(id);
  reg.appendEvent(id, "first line");
  reg.setStatus(id, kRunRunning, "");
  EXPECT_EQ(wake->size(), 1u);
  ASSERT_TRUE(wake->tryPop().has_value());
  EXPECT_FALSE(wake->tryPop().has_value());
  EXPECT_EQ(reg.get(id).first.status, "running");
  EXPECT_EQ(reg.events(id), std::vector<std::string>{"first line"});

  // Meta and usage changes wake nobody.
  reg.setMeta(id, "b", "/p");
  reg.setUsage(id, "claude-cli", "claude-sonnet-4-5", 12, 34, std::nullopt, 1500, "stream-json");
  EXPECT_EQ(wake->size(), 0u);
  EXPECT_EQ(
      base::json::encode(reg.get(id).first.toJSON()["usage"]),
      R"({"model":"claude-sonnet-4-5","inputTokens":12,"outputTokens":34,"durationMs":1500,"source":"stream-json"})");

  unsubscribe();
  unsubscribe();                      // a second call does nothing
  EXPECT_FALSE(wake->tryPush(true));  // closed
  reg.appendEvent(id, "after");       // nobody left to wake
}

TEST(RunRegistry, LinesOfAnUnknownIdMakeNothing) {
  runRegistry reg;
  reg.appendEvent("run-9", "early");
  EXPECT_TRUE(reg.events("run-9").empty());
  EXPECT_FALSE(reg.get("run-9").second);
  EXPECT_EQ(reg.linesFrom("run-9", 0).next, 0);
  // The id is not taken either: the first run still gets it when its turn comes.
  for (int i = 0; i < 9; ++i) reg.add(runOf("app"));
  reg.appendEvent("run-9", "mine");
  EXPECT_EQ(reg.events("run-9"), std::vector<std::string>{"mine"});
}

TEST(RunRegistry, KeepsTheLastLinesOfARunAndCountsTheDroppedOnes) {
  runRegistry reg;
  std::string id = reg.add(runOf("app")).id;
  const int64_t total = static_cast<int64_t>(kRunLinesKept) + 5;
  for (int64_t i = 0; i < total; ++i) reg.appendEvent(id, "line " + std::to_string(i));
  std::vector<std::string> kept = reg.events(id);
  ASSERT_EQ(kept.size(), kRunLinesKept);
  EXPECT_EQ(kept.front(), "line 5");
  EXPECT_EQ(kept.back(), "line " + std::to_string(total - 1));

  struct Case {
    int64_t since;
    int64_t first;
    size_t count;
  } cases[] = {
      {0, 5, kRunLinesKept},      // before the kept lines: from the first kept one
      {5, 5, kRunLinesKept},      // exactly the first kept line
      {total - 2, total - 2, 2},  // near the end: only the tail
      {total, total, 0},          // read to the end
      {total + 10, total, 0},     // past the end
      {-3, 5, kRunLinesKept},     // below zero
  };
  for (const auto& c : cases) {
    RunLines got = reg.linesFrom(id, c.since);
    EXPECT_EQ(got.first, c.first) << c.since;
    EXPECT_EQ(got.next, total) << c.since;
    EXPECT_EQ(got.dropped, 5) << c.since;
    ASSERT_EQ(got.lines.size(), c.count) << c.since;
    if (c.count > 0) {
      EXPECT_EQ(*got.lines.front(), "line " + std::to_string(c.first));
    }
  }
}

// Follows a run from its first line to its end, as the stream does: every line it gets.
std::vector<std::string> follow(runRegistry& reg, const std::string& id) {
  std::vector<std::string> got;
  auto [wake, unsubscribe] = reg.subscribe(id);
  int64_t pos = 0;
  for (;;) {
    RunLines part = reg.linesFrom(id, pos);
    EXPECT_EQ(part.first, pos) << "a line was skipped";
    for (const auto& l : part.lines) got.push_back(*l);
    pos = part.next;
    if (pos < part.total) continue;
    if (finalRunStatus(reg.get(id).first.status)) {
      if (reg.linesFrom(id, pos).lines.empty()) break;
      continue;
    }
    (void)wake->popFor(std::chrono::milliseconds(200));
  }
  unsubscribe();
  return got;
}

TEST(RunRegistry, EveryFollowerGetsEveryLineOnceAndInOrderFromTheRunsFile) {
  testsupport::TempDir dir;
  runRegistry reg(nullptr, dir.path() + "/runs");
  std::string id = reg.add(runOf("app")).id;
  constexpr int kLines = 100'000;
  std::vector<std::vector<std::string>> seen(10);
  {
    std::vector<std::jthread> followers;
    // Half join before the first line, half while the run is well past its kept lines.
    for (int f = 0; f < 5; ++f) followers.emplace_back([&, f] { seen[f] = follow(reg, id); });
    std::jthread writer([&] {
      for (int i = 0; i < kLines; ++i) {
        reg.appendEvent(id, "line " + std::to_string(i));
        if (i == kLines / 2) {
          for (int f = 5; f < 10; ++f) {
            followers.emplace_back([&, f] { seen[f] = follow(reg, id); });
          }
        }
      }
      reg.setStatus(id, kRunSucceeded, "");
    });
  }
  for (int f = 0; f < 10; ++f) {
    ASSERT_EQ(seen[f].size(), size_t(kLines)) << "follower " << f;
    for (int i = 0; i < kLines; i += 997) EXPECT_EQ(seen[f][i], "line " + std::to_string(i));
    EXPECT_EQ(seen[f].back(), "line " + std::to_string(kLines - 1));
  }
  RunLines start = reg.linesFrom(id, 0);
  EXPECT_EQ(start.dropped, 0);
  EXPECT_EQ(start.lines.size(), kRunReplayLines);
  EXPECT_EQ(start.next, int64_t(kRunReplayLines));
  EXPECT_EQ(start.total, kLines);
}

TEST(RunRegistry, PastItsOutputCapEveryFollowerGetsTheNoticeLast) {
  testsupport::TempDir dir;
  // "line NNNNN" takes 4 + 10 bytes in the file: 1000 lines fit in the cap.
  runRegistry reg(nullptr, dir.path() + "/runs", 14'000);
  std::string id = reg.add(runOf("app")).id;
  constexpr int kLines = 3 * static_cast<int>(kRunLinesKept);
  std::vector<std::string> early, late;
  {
    std::jthread follower([&] { early = follow(reg, id); });
    for (int i = 0; i < kLines; ++i) reg.appendEvent(id, fmt::format("line {:05}", i));
    reg.setStatus(id, kRunSucceeded, "");
  }
  late = follow(reg, id);
  for (const auto* got : {&early, &late}) {
    ASSERT_EQ(got->size(), 1001u);
    EXPECT_EQ((*got)[999], "line 00999");
    EXPECT_EQ(got->back(), "runner: the output is cut here: it reached its cap of 14000 bytes");
  }
  // The newest lines, the result line among them, are still there for the run's own reading.
  std::vector<std::string> kept = reg.events(id);
  ASSERT_EQ(kept.size(), kRunLinesKept);
  EXPECT_EQ(kept.back(), fmt::format("line {:05}", kLines - 1));
  RunLines events = reg.linesFrom(id, 1000);
  EXPECT_EQ(events.total, 1001);
  EXPECT_EQ(events.dropped, 0);
}

TEST(RunRegistry, AnEndedRunKeepsFewLinesInMemoryAndStillReplaysWhole) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    bool file;
    int lines;
    size_t held;  // lines memory holds once the run ended
  } cases[] = {
      {"with its file", true, 20'000, kEndedRunLinesKept},
      // Memory is all there is: nothing of it goes.
      {"without a file", false, 5'000, 5'000},
  };
  for (const auto& c : cases) {
    runRegistry reg(nullptr, c.file ? dir.path() + "/runs" : "");
    std::string id = reg.add(runOf("app")).id;
    reg.setStatus(id, kRunRunning, "");
    for (int i = 0; i < c.lines; ++i) reg.appendEvent(id, "line " + std::to_string(i));
    EXPECT_EQ(reg.linesHeld(id), std::min<size_t>(c.lines, kRunLinesKept)) << c.name;
    const std::vector<std::string> newest = reg.events(id);
    EXPECT_EQ(reg.endedBytesHeld(), 0u) << c.name;

    reg.setStatus(id, kRunSucceeded, "");
    EXPECT_EQ(reg.linesHeld(id), c.held) << c.name;
    EXPECT_GT(reg.endedBytesHeld(), 0u) << c.name;
    EXPECT_EQ(reg.get(id).first.status, "succeeded") << c.name;
    // A follower from the first line gets every one, and the run's own reading of its newest
    // lines is what it was.
    std::vector<std::string> got = follow(reg, id);
    ASSERT_EQ(got.size(), size_t(c.lines)) << c.name;
    for (int i = 0; i < c.lines; i += 991) EXPECT_EQ(got[i], "line " + std::to_string(i));
    EXPECT_EQ(got.back(), "line " + std::to_string(c.lines - 1)) << c.name;
    EXPECT_EQ(reg.events(id), newest) << c.name;
    RunLines last = reg.linesFrom(id, c.lines - 3);
    EXPECT_EQ(last.first, c.lines - 3) << c.name;
    EXPECT_EQ(last.next, c.lines) << c.name;
    EXPECT_EQ(last.dropped, 0) << c.name;
    ASSERT_EQ(last.lines.size(), 3u) << c.name;
    EXPECT_EQ(*last.lines.back(), "line " + std::to_string(c.lines - 1)) << c.name;
  }
}

TEST(RunRegistry, TheEndedRunsThatEndedFirstLetGoOfTheirWindowsFirstToStayInTheBudget) {
  testsupport::TempDir dir;
  runRegistry reg(nullptr, dir.path() + "/runs");
  // Each run ends with a full window of kEndedRunWindowBytes: twice the budget in all.
  const std::string pad(1000, 'p');
  const size_t perRun = kEndedRunWindowBytes / (pad.size() + 8);
  const size_t runs = 2 * kEndedRunsMemoryBudget / kEndedRunWindowBytes;
  constexpr int kLines = 100;
  std::vector<std::string> ids;
  for (size_t r = 0; r < runs; ++r) {
    std::string id = reg.add(runOf("app")).id;
    for (int i = 0; i < kLines; ++i) reg.appendEvent(id, std::to_string(i) + pad);
    reg.setStatus(id, r % 2 ? kRunFailed : kRunSucceeded, r % 2 ? "boom" : "");
    ids.push_back(id);
    EXPECT_LE(reg.endedBytesHeld(), kEndedRunsMemoryBudget) << id;
  }
  // The runs that still hold lines in memory all ended after every one that holds none.
  size_t firstHeld = runs;
  for (size_t r = 0; r < runs; ++r) {
    if (reg.linesHeld(ids[r]) > 0 && firstHeld == runs) firstHeld = r;
    if (r > firstHeld) {
      EXPECT_GT(reg.linesHeld(ids[r]), 0u) << ids[r];
    }
  }
  EXPECT_GT(firstHeld, runs / 3);
  ASSERT_LT(firstHeld, runs);
  EXPECT_EQ(reg.linesHeld(ids.front()), 0u);
  EXPECT_GT(reg.linesHeld(ids.back()), perRun / 2);
  EXPECT_LE(reg.linesHeld(ids.back()), perRun);

  // Every run is still there whole, with its status, from its file or from memory.
  EXPECT_EQ(reg.list().size(), runs);
  for (const std::string& id : {ids.front(), ids[firstHeld], ids.back()}) {
    std::vector<std::string> got = follow(reg, id);
    ASSERT_EQ(got.size(), size_t(kLines)) << id;
    EXPECT_EQ(got.front(), "0" + pad) << id;
    EXPECT_EQ(got.back(), std::to_string(kLines - 1) + pad) << id;
    EXPECT_EQ(reg.events(id), got) << id;
  }
  EXPECT_EQ(reg.get(ids.front()).first.status, "succeeded");
  EXPECT_EQ(reg.get(ids[1]).first.error, "boom");
}

TEST(RunRegistry, TheOutputFilesOfAnEarlierRunnerHoldItsIds) {
  testsupport::TempDir dir;
  std::string out = dir.path() + "/runs";
  {
    runRegistry first(nullptr, out);
    for (int i = 0; i < 7; ++i) first.appendEvent(first.add(runOf("app")).id, "x");
  }
  EXPECT_TRUE(base::fs::stat(out + "/run-7.log"));
  runRegistry next(nullptr, out);
  EXPECT_EQ(next.add(runOf("app")).id, "run-8");
  EXPECT_FALSE(base::fs::stat(out + "/run-7.log"));
}

TEST(RunRegistry, ForgetsEndedRunsPastTheCountAndTheAge) {
  base::SysTime clock = base::SysTime{} + std::chrono::hours(1000);
  runRegistry reg([&] { return clock; });
  std::string live = reg.add(runOf("app")).id;
  reg.setStatus(live, kRunRunning, "");
  bool cancelled = false;
  std::vector<std::string> ended;
  for (size_t i = 0; i < kEndedRunsKept + 3; ++i) {
    std::string id = reg.add(runOf("app")).id;
    reg.setCancel(id, [&] { cancelled = true; });
    reg.appendEvent(id, "out");
    reg.setStatus(id, kRunSucceeded, "");
    ended.push_back(id);
  }
  // The running run stays whatever its age; of the ended ones the last kEndedRunsKept stay.
  EXPECT_TRUE(reg.get(live).second);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(reg.get(ended[i]).second) << ended[i];
    EXPECT_TRUE(reg.events(ended[i]).empty());
  }
  EXPECT_TRUE(reg.get(ended[3]).second);
  EXPECT_EQ(reg.list().size(), kEndedRunsKept + 1);
  EXPECT_EQ(reg.list().front().id, live);
  // An ended run has no cancel function left.
  EXPECT_FALSE(reg.invokeCancel(ended.back()));
  EXPECT_FALSE(cancelled);

  // A day later the ended runs go with the next change, the running one stays.
  clock += kEndedRunsKeptFor - std::chrono::seconds(1);
  std::string fresh = reg.add(runOf("app")).id;
  EXPECT_EQ(reg.list().size(), kEndedRunsKept + 2);
  clock += std::chrono::seconds(2);
  reg.setStatus(fresh, kRunFailed, "boom");
  std::vector<fleet::Run> left = reg.list();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, live);
  EXPECT_EQ(left[1].id, fresh);
  EXPECT_EQ(reg.active(), 1);
}

TEST(RunRegistry, ACancelFunctionMayReenterTheRegistry) {
  runRegistry reg;
  std::string id = reg.add(runOf("app")).id;
  EXPECT_FALSE(reg.invokeCancel(id));
  int calls = 0;
  reg.setCancel(id, [&] {
    ++calls;
    // Cancelling wakes the run's task, which writes to the registry at once.
    reg.setStatus(id, kRunCancelled, "cancelled by user");
    reg.appendEvent(id, "killed");
  });
  EXPECT_TRUE(reg.invokeCancel(id));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reg.get(id).first.status, "cancelled");
  EXPECT_FALSE(reg.invokeCancel("run-7"));
}

TEST(RunRecords, RunWritesItsMembersInOrderAndLeavesEmptyOnesOut) {
  fleet::Run r;
  r.id = "run-3";
  r.repoId = "app";
  r.scope.instruction = "fix <b> & \"c\"";
  r.isolation = "worktree";
  r.driver = "claude-cli";
  r.status = "queued";
  r.createdAt = r.updatedAt = *base::parseRFC3339("2026-01-02T10:11:12.3456789Z");
  EXPECT_EQ(
      base::json::encode(r.toJSON()),
      R"({"id":"run-3","repoId":"app","scope":{"instruction":"fix \u003cb\u003e \u0026 \"c\""},)"
      R"("isolation":"worktree","driver":"claude-cli","status":"queued",)"
      R"("createdAt":"2026-01-02T10:11:12.3456789Z","updatedAt":"2026-01-02T10:11:12.3456789Z"})");

  r.scope.blockIds = {"b1"};
  r.branch = "feature-x";
  r.worktreePath = "/w";
  r.taskId = "t1";
  r.variantOf = "run-1";
  r.error = "boom";
  r.connectionId = "claude-cli";
  r.routeDecisionId = "rd-1";
  r.node = RunNode{"", 0};
  r.createdAt = *base::parseRFC3339("2026-01-02T10:11:12Z");
  base::json::Value v = r.toJSON();
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "repoId", "scope", "isolation", "driver",
                                            "branch", "worktreePath", "taskId", "variantOf",
                                            "status", "error", "createdAt", "updatedAt",
                                            "connectionId", "routeDecisionId", "node"}));
  EXPECT_EQ(v["createdAt"], "2026-01-02T10:11:12Z");
  EXPECT_EQ(base::json::encode(v["node"]), R"({"depth":0})");
}

TEST(RunRecords, RequestReadsItsMembersAndIgnoresOthers) {
  auto v = base::json::parse(R"({"repoid":"app","scope":{"instruction":"go","paths":["a.txt"]},
    "readOnly":true,"model":"claude-sonnet-4.5","route":{"mode":"auto","intent":{"latency":"fast"}},
    "room":{"topic":"t","participant":"p"},"node":{"parentRunId":"run-1","depth":2},
    "disposeWorktree":true,"extra":1})");
  ASSERT_TRUE(v);
  auto req = RunRequest::fromJSON(*v);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->repoId, "app");
  EXPECT_EQ(req->scope.instruction, "go");
  EXPECT_EQ(req->scope.paths, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(req->readOnly);
  ASSERT_TRUE(req->route);
  EXPECT_EQ(req->route->mode, "auto");
  EXPECT_EQ(req->route->intent.latency, "fast");
  ASSERT_TRUE(req->room);
  EXPECT_EQ(req->room->participant, "p");
  ASSERT_TRUE(req->node);
  EXPECT_EQ(req->node->depth, 2);
  EXPECT_FALSE(req->disposeWorktree);

  for (const char* bad : {R"({"repoId":7})", R"({"scope":"go"})", R"({"readOnly":"yes"})",
                          R"({"node":{"depth":1.5}})", R"([1])"}) {
    EXPECT_FALSE(RunRequest::fromJSON(*base::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace runner::fleet
