#include "runner/internal/fleet/runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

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

TEST(RunRegistry, LinesOfAnUnknownIdAreKept) {
  runRegistry reg;
  reg.appendEvent("run-9", "early");
  EXPECT_EQ(reg.events("run-9"), std::vector<std::string>{"early"});
  EXPECT_TRUE(reg.events("run-10").empty());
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
