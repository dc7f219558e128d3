#include "runner/internal/flowrun/lanes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/support/eventually.h"
#include "tests/support/process_state.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::flowrun {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

In shellStep(const std::string& dir, const std::string& run, std::vector<std::string> outs,
             const std::string& cwd = "") {
  In in;
  in.Step = "s";
  in.Body.Lane = "shell.local";
  in.Body.Run = run;
  in.Body.Cwd = cwd;
  in.Dir = dir;
  in.Outs = std::move(outs);
  return in;
}

TEST(ShellLane, ExitCodeAndCombinedOutputUnderEveryOutput) {
  testsupport::TempDir dir("shell-lane");
  ShellLane lane;
  EXPECT_EQ(lane.ID(), "shell.local");
  auto out =
      lane.Run(base::Context::background(),
               shellStep(dir.path(), "echo one; echo two >&2; echo three; exit 3", {"a", "b"}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->Failed);
  EXPECT_EQ(out->Reason, "command exited with code 3");
  EXPECT_FALSE(out->Waiting);
  ASSERT_TRUE(out->Values);
  EXPECT_EQ(base::json::encode(*out->Values),
            R"({"a":"one\ntwo\nthree\n","b":"one\ntwo\nthree\n"})");

  auto quiet = lane.Run(base::Context::background(), shellStep(dir.path(), "echo hi", {}));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->Failed);
  EXPECT_FALSE(quiet->Values);

  auto none = lane.Run(base::Context::background(), shellStep(dir.path(), "  ", {"a"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(step "s" on the shell.local lane has no command to run)");
}

TEST(ShellLane, WorkingFolder) {
  testsupport::TempDir dir("shell-lane"), other("shell-lane");
  ASSERT_TRUE(base::fs::makeDirAll(dir / "sub/deeper"));
  std::string root = *base::fs::realPath(dir.path());
  std::string elsewhere = *base::fs::realPath(other.path());
  struct Case {
    std::string cwd;
    std::string want;
  };
  const Case cases[] = {
      {"", root},
      {"sub/deeper", root + "/sub/deeper"},
      {"sub", root + "/sub"},
  };
  ShellLane lane;
  for (const auto& c : cases) {
    auto out = lane.Run(base::Context::background(), shellStep(root, "pwd -P", {"where"}, c.cwd));
    ASSERT_TRUE(out) << c.cwd << ": " << out.error().message();
    EXPECT_EQ((*out->Values)["where"], c.want + "\n") << c.cwd;
  }
  auto missing =
      lane.Run(base::Context::background(), shellStep(root, "pwd", {"where"}, "no/such"));
  EXPECT_FALSE(missing);

  // A flow may come from a cloned repository: its folders keep to the workspace path rules.
  ASSERT_TRUE(base::fs::makeDirAll(dir / ".git/hooks"));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir / "out").c_str()), 0);
  for (const std::string& cwd :
       {elsewhere, std::string("sub/../sub"), std::string("../x"), std::string(".git/hooks"),
        std::string("sub//deeper"), std::string("out")}) {
    (void)base::fs::removeAll(elsewhere + "/ran");
    auto out = lane.Run(base::Context::background(), shellStep(root, "touch ran", {"where"}, cwd));
    ASSERT_FALSE(out) << cwd;
    EXPECT_TRUE(base::isInputErr(out.error())) << cwd << ": " << out.error().message();
    EXPECT_THAT(out.error().message(), ::testing::StartsWith("step \"s\": cwd ")) << cwd;
    EXPECT_FALSE(base::fs::stat(elsewhere + "/ran")) << cwd;
  }
  ASSERT_FALSE(lane.Run(base::Context::background(), shellStep("", "pwd", {}, "sub")));
}

TEST(ShellLane, AStepPastItsTimeLimitFailsAndItsCommandIsKilled) {
  testsupport::TempDir dir("shell-lane");
  ShellLane lane(200ms);
  auto out = lane.Run(base::Context::background(), shellStep(dir.path(), "sleep 60", {"a"}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->Failed);
  EXPECT_EQ(out->Reason, "command ran past its time limit of 200ms");
}

TEST(ShellLane, ChildGetsTheCleanedEnvironment) {
  testsupport::ScopedEnv env;
  env.set("TERMINAL_TOKEN", "secret-token")
      .set("VEMORA_M2M_TOKEN", "secret-m2m")
      .set("FLOW_LANE_PLAIN", "kept");
  testsupport::TempDir dir("shell-lane");
  ShellLane lane;
  auto out = lane.Run(
      base::Context::background(),
      shellStep(dir.path(), "echo \"[${TERMINAL_TOKEN-}][${VEMORA_M2M_TOKEN-}][$FLOW_LANE_PLAIN]\"",
                {"env"}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out->Values)["env"], "[][][kept]\n");
}

TEST(ShellLane, EndedContextKillsTheCommand) {
  testsupport::TempDir dir("shell-lane");
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread ender([&, cancel = cancel] {
    for (int i = 0; i < 2000 && !base::fs::stat(dir / "started"); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  ShellLane lane;
  auto out = lane.Run(ctx, shellStep(dir.path(), "touch started; sleep 30", {"x"}));
  ender.join();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->Failed);
  EXPECT_EQ(out->Reason, "command exited with code -1");
}

TEST(ShellLane, OutputPastTheLimitFailsTheStep) {
  testsupport::TempDir dir("shell-lane");
  ShellLane lane;
  auto out = lane.Run(base::Context::background(),
                      shellStep(dir.path(), "head -c 16777217 /dev/zero", {"x"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(
      out.error().message(),
      R"(step "s": the command wrote more than its 16 MiB of output, so it was stopped there )"
      "and its values would be cut short");
}

// A command that never stops writing is ended at the cap, while it runs, and so is the rest of
// its group.
TEST(ShellLane, AnEndlessWriterIsStoppedAtTheCap) {
  testsupport::TempDir dir("shell-lane");
  ShellLane lane(kShellStepLimit, 64 << 10);
  auto out = lane.Run(base::Context::background(),
                      shellStep(dir.path(), "echo $$ > pids; yes & echo $! >> pids; yes", {"x"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(
      out.error().message(),
      R"(step "s": the command wrote more than its 64 KiB of output, so it was stopped there )"
      "and its values would be cut short");
  auto pids = base::fs::readFile(dir / "pids");
  ASSERT_TRUE(pids);
  for (const auto& pid : base::fields(*pids)) {
    EXPECT_TRUE(testsupport::eventually([&] {
      return testsupport::processEnded(static_cast<pid_t>(std::stoi(pid)));
    })) << pid;
  }
}

// The step is the shell: it ends with the shell's own status, and what it left running ends too.
TEST(ShellLane, ABackgroundJobDoesNotHoldTheStep) {
  testsupport::TempDir dir("shell-lane");
  ShellLane lane;
  for (std::string tail : {"", "; exit 3"}) {
    SCOPED_TRACE(tail);
    auto out =
        lane.Run(base::Context::background(),
                 shellStep(dir.path(), "sleep 100035 & echo $! > bg; echo bg" + tail, {"x"}));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ((*out->Values)["x"], "bg\n");
    EXPECT_EQ(out->Failed, !tail.empty());
    if (!tail.empty()) {
      EXPECT_EQ(out->Reason, "command exited with code 3");
    }
    auto pid = base::fs::readFile(dir / "bg");
    ASSERT_TRUE(pid);
    EXPECT_TRUE(testsupport::eventually(
        [&] { return testsupport::processEnded(static_cast<pid_t>(std::stoi(*pid))); }));
  }
}

TEST(WaitingLanes, ParkWithAnEmptyRecord) {
  HumanLane human;
  NavigateLane guide;
  EXPECT_EQ(human.ID(), "human");
  EXPECT_EQ(guide.ID(), "navigate");
  for (Lane* lane : std::vector<Lane*>{&human, &guide}) {
    auto out = lane->Run(base::Context::background(), shellStep("/", "ignored", {"a"}));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Waiting);
    EXPECT_FALSE(out->Failed);
    ASSERT_TRUE(out->Values);
    EXPECT_EQ(*out->Values, Value::object());
  }
}

class AgentLaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::makeDirAll(dir_ / "agents"));
    ASSERT_TRUE(
        base::fs::writeFileAtomic(dir_ / "agents/fixer.yaml", "prompt: |\n  Fix it.\n\n", 0644));
  }

  In step(std::vector<std::string> outs, Record inputs = nullptr,
          const std::string& agent = "fixer") {
    In in;
    in.Step = "fix";
    in.Body.Lane = "agent.claude";
    in.Body.Agent = agent;
    in.Body.Ask = "not sent";
    in.Inputs = std::move(inputs);
    in.Dir = dir_.path();
    in.Outs = std::move(outs);
    return in;
  }

  // A sender that answers `reply` and keeps what it was asked.
  Send replying(AgentReply reply) {
    return [this, reply](const base::Context&, const AgentCall& call) {
      calls_.push_back(call);
      return base::Result<AgentReply>(reply);
    };
  }

  testsupport::TempDir dir_{"agent-lane"};
  std::vector<AgentCall> calls_;
};

TEST_F(AgentLaneTest, Instruction) {
  AgentReply reply;
  reply.Values = {{"patch", "p"}};
  AgentLane lane(dir_ / "agents", replying(reply));
  EXPECT_EQ(lane.ID(), "agent.claude");
  auto inputs = std::make_shared<const Value>(
      Value{{"zeta", "<b>&"}, {"alpha", {{"y", 1}, {"x", Value::array({1.5, true})}}}});
  ASSERT_TRUE(lane.Run(base::Context::background(), step({"patch", "note"}, inputs)));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].Def.name, "fixer");
  EXPECT_EQ(calls_[0].Dir, dir_.path());
  EXPECT_EQ(calls_[0].Outs, (std::vector<std::string>{"patch", "note"}));
  EXPECT_EQ(calls_[0].Prompt,
            "Fix it.\n\n"
            "Inputs by port (JSON):\n"
            "{\n"
            "  \"alpha\": {\n"
            "    \"x\": [\n"
            "      1.5,\n"
            "      true\n"
            "    ],\n"
            "    \"y\": 1\n"
            "  },\n"
            "  \"zeta\": \"\\u003cb\\u003e\\u0026\"\n"
            "}\n\n"
            "Reply with ONLY a JSON object having exactly these keys: \"patch\", \"note\". No "
            "prose, no code fences.");

  ASSERT_TRUE(lane.Run(base::Context::background(), step({})));
  EXPECT_EQ(calls_[1].Prompt,
            "Fix it.\n\nThis step declares no output ports. Reply with a short report of what you "
            "did.");
}

TEST_F(AgentLaneTest, Replies) {
  struct Case {
    std::string name;
    Value values;
    bool failed;
    std::string reason;
    std::vector<std::string> outs;
    bool wantFailed;
    std::string wantReason;
    std::string wantValues;
  };
  const Case cases[] = {
      {"extra keys dropped",
       {{"a", 1}, {"b", nullptr}, {"c", 3}},
       false,
       "",
       {"a", "b"},
       false,
       "",
       R"({"a":1,"b":null})"},
      {"one key missing",
       {{"a", 1}},
       false,
       "",
       {"a", "b"},
       true,
       R"(agent "fixer": reply without the declared key "b")",
       R"({"a":1})"},
      {"failed keeps its reason",
       Value::object(),
       true,
       " out of turns ",
       {"a"},
       true,
       R"(agent "fixer": out of turns)",
       "{}"},
      {"failed without a reason",
       Value::object(),
       true,
       "",
       {},
       true,
       R"(agent "fixer": the run failed and the fleet did not say why)",
       "{}"},
  };
  for (const auto& c : cases) {
    AgentReply reply;
    reply.Values = c.values;
    reply.Failed = c.failed;
    reply.Reason = c.reason;
    AgentLane lane(dir_ / "agents", replying(reply));
    auto out = lane.Run(base::Context::background(), step(c.outs));
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->Failed, c.wantFailed) << c.name;
    EXPECT_EQ(out->Reason, c.wantReason) << c.name;
    EXPECT_EQ(base::json::encode(*out->Values), c.wantValues) << c.name;
    EXPECT_FALSE(out->Waiting);
  }
}

TEST_F(AgentLaneTest, Errors) {
  AgentLane lane(dir_ / "agents", replying(AgentReply{}));
  auto unnamed = lane.Run(base::Context::background(), step({}, nullptr, "  "));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(),
            R"(step "fix" on the agent.claude lane does not name an agent)");

  AgentLane noSender(dir_ / "agents", nullptr);
  auto lonely = noSender.Run(base::Context::background(), step({}));
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error().message(),
            R"(step "fix": the agent.claude lane was built without a sender)");

  auto unknown = lane.Run(base::Context::background(), step({}, nullptr, "ghost"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with(R"(agent "ghost" was not found)"))
      << unknown.error().message();

  AgentLane refusing(dir_ / "agents", [](const base::Context&, const AgentCall&) {
    return base::Result<AgentReply>(base::fail(base::Error("the fleet is full")));
  });
  auto refused = refusing.Run(base::Context::background(), step({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(agent "fixer" was not called: the fleet is full)");
}

}  // namespace
}  // namespace runner::flowrun
