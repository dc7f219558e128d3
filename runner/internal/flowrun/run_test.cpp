#include "runner/internal/flowrun/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace runner::flowrun {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

// An effect block on the scripted lane; `in` and `out` are lists of "name:type", inputs required.
std::string block(const std::string& name, std::vector<std::string> in = {},
                  std::vector<std::string> out = {}) {
  auto ports = [](const std::vector<std::string>& list, bool inputs) {
    Value a = Value::array();
    for (const std::string& p : list) {
      auto colon = p.find(':');
      Value port = {{"name", p.substr(0, colon)}, {"type", p.substr(colon + 1)}};
      if (inputs) port["required"] = true;
      a.push_back(port);
    }
    return a;
  };
  Value b = {
      {"name", name}, {"kind", "compute"}, {"blade", "effect"}, {"capabilities", {"shell.exec"}}};
  if (!in.empty()) b["in"] = ports(in, true);
  if (!out.empty()) b["out"] = ports(out, false);
  return base::json::encode(b);
}

// A pair of the blocks (JSON items) and the bodies (JSON members: step to body).
flowfile::Pair pairOf(const std::string& blocks, const std::string& bodies) {
  std::string json = R"({"name":"f","flow":{"name":"f","blocks":[)" + blocks +
                     R"(]},"run":{"bodies":{)" + bodies + "}}}";
  auto v = base::json::parse(json);
  EXPECT_TRUE(v) << json;
  auto p = flowfile::pairFromJSON(*v);
  EXPECT_TRUE(p) << json << ": " << p.error().message();
  return p ? *p : flowfile::Pair{};
}

std::string onLane(const std::string& step, const std::string& extra = "") {
  return "\"" + step + R"(":{"lane":"script")" + extra + "}";
}

// What the scripted lane answers for one step.
struct Script {
  std::optional<Value> values;
  bool failed = false;
  std::string reason;
  bool waiting = false;
  std::string error;  // not empty: the lane answers this error
};

Script gives(Value values) {
  Script s;
  s.values = std::move(values);
  return s;
}
Script fails(std::string reason, std::optional<Value> values = std::nullopt) {
  Script s;
  s.failed = true;
  s.reason = std::move(reason);
  s.values = std::move(values);
  return s;
}
Script waits(std::optional<Value> values = std::nullopt) {
  Script s;
  s.waiting = true;
  s.values = std::move(values);
  return s;
}
Script errs(std::string error) {
  Script s;
  s.error = std::move(error);
  return s;
}

class Scripted : public Lane {
 public:
  explicit Scripted(std::map<std::string, Script> script) : script_(std::move(script)) {}
  std::string ID() const override { return "script"; }
  base::Result<Out> Run(const base::Context&, const In& in) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(in);
    }
    Script s;
    if (auto it = script_.find(in.Step); it != script_.end()) s = it->second;
    if (!s.error.empty()) return base::fail(base::Error(s.error));
    Out out;
    out.Values = s.values;
    out.Failed = s.failed;
    out.Reason = s.reason;
    out.Waiting = s.waiting;
    return out;
  }
  std::vector<In> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::map<std::string, Script> script_;
  mutable std::mutex mu_;
  std::vector<In> seen_;
};

struct Journal {
  std::mutex mu;
  std::vector<journal::Event> lines;
  Appender appender() {
    return [this](const journal::Event& e) {
      std::lock_guard lock(mu);
      lines.push_back(e);
      return base::Status();
    };
  }
};

std::shared_ptr<Run> start(const flowfile::Pair& pair, std::shared_ptr<Lane> lane,
                           Journal* journal = nullptr) {
  Options opt;
  opt.Dir = "/work/project";
  opt.ID = "run-test";
  if (journal != nullptr) opt.Journal = journal->appender();
  auto run = Start(pair, Lanes{{"script", std::move(lane)}}, opt);
  EXPECT_TRUE(run) << run.error().message();
  return run ? *run : nullptr;
}

// Waits, bounded, until the run's status is `status`.
void until(const Run& run, const std::string& status) {
  for (int i = 0; i < 2000 && run.Status() != status; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(run.Status(), status);
}

std::vector<std::string> statuses(const Run& run) {
  std::vector<std::string> out;
  for (const auto& s : run.Steps())
    out.push_back(s.Status + (s.Reason.empty() ? "" : ": " + s.Reason));
  return out;
}

TEST(FlowRun, WalksAsScripted) {
  struct Case {
    std::string name;
    flowfile::Pair pair;
    std::map<std::string, Script> script;
    std::string status;
    std::vector<std::string> steps;  // status, and ": " and the reason when there is one
    std::string title;
    std::string body;
  };
  const Value v1 = {{"v", 1}};
  const Case cases[] = {
      {"no steps", pairOf("", ""), {}, "ok", {}, "flow f: ok, 0 steps", ""},
      {"one step", pairOf(block("a"), onLane("a")), {}, "ok", {"ok"}, "flow f: ok, 1 step", ""},
      {"two steps",
       pairOf(block("a") + "," + block("b"), onLane("a") + "," + onLane("b")),
       {},
       "ok",
       {"ok", "ok"},
       "flow f: ok, 2 steps",
       ""},
      {"when on a later step",
       pairOf(block("a") + "," + block("b"),
              onLane("a", R"(,"when":{"step":"b","is":"ok"})") + "," + onLane("b")),
       {},
       "ok",
       {R"(skipped: when names "b", which has not run yet)", "ok"},
       "flow f: ok, 2 steps",
       ""},
      {"when failed, and a failed",
       pairOf(block("a") + "," + block("b"),
              onLane("a") + "," + onLane("b", R"(,"when":{"step":"a","is":"failed"})")),
       {{"a", fails(" boom ")}},
       "failed",
       {"failed: boom", "ok"},
       "flow f: failed, 2 steps",
       "a: boom"},
      {"when failed, and a ok",
       pairOf(block("a") + "," + block("b"),
              onLane("a") + "," + onLane("b", R"(,"when":{"step":"a","is":"failed"})")),
       {},
       "ok",
       {"ok", "skipped: a is ok, not failed"},
       "flow f: ok, 2 steps",
       ""},
      {"when names no step",
       pairOf(block("a"), onLane("a", R"(,"when":{"step":"zz","is":"ok"})")),
       {},
       "ok",
       {R"(skipped: when names "zz", which is not in this run)"},
       "flow f: ok, 1 step",
       ""},
      {"a skipped chain",
       pairOf(block("a", {}, {"v:number"}) + "," + block("b", {"v:number"}, {"w:text"}) + "," +
                  block("c", {"w:text"}),
              onLane("a") + "," + onLane("b", R"(,"when":{"step":"a","is":"failed"})") + "," +
                  onLane("c")),
       {{"a", gives(v1)}},
       "ok",
       {"ok", "skipped: a is ok, not failed",
        "skipped: b was skipped, and its value never arrived"},
       "flow f: ok, 3 steps",
       ""},
      {"a failed producer that still delivers",
       pairOf(block("a", {}, {"v:number"}) + "," + block("b", {"v:number"}),
              onLane("a") + "," + onLane("b")),
       {{"a", fails("late", v1)}},
       "failed",
       {"failed: late", "ok"},
       "flow f: failed, 2 steps",
       "a: late"},
      {"a failed producer without the output",
       pairOf(block("a", {}, {"v:number"}) + "," + block("b", {"v:number"}),
              onLane("a") + "," + onLane("b")),
       {{"a", fails("boom")}},
       "failed",
       {"failed: boom", R"(failed: a failed before it produced "v": boom)"},
       "flow f: failed, 2 steps",
       "a: boom"},
      {"a producer that emits nothing",
       pairOf(block("a", {}, {"v:number"}) + "," + block("b", {"v:number"}),
              onLane("a") + "," + onLane("b")),
       {},
       "failed",
       {"ok", R"(failed: b.v: producer a emitted no output "v")"},
       "flow f: failed, 2 steps",
       R"(b: b.v: producer a emitted no output "v")"},
      {"an unknown lane",
       pairOf(block("a") + "," + block("b") + "," + block("c"),
              onLane("a") + R"(,"b":{"lane":"nope"},)" + onLane("c")),
       {},
       "failed",
       {"ok", R"(unknown_lane: this build does not know the lane "nope")", "pending"},
       "flow f: failed, 3 steps",
       R"(b: this build does not know the lane "nope")"},
      {"a blank reason",
       pairOf(block("a") + "," + block("b"), onLane("a") + "," + onLane("b")),
       {{"a", fails(" \t ")}},
       "failed",
       {"failed: the script lane failed and did not say why", "ok"},
       "flow f: failed, 2 steps",
       "a: the script lane failed and did not say why"},
      {"a lane error stops the chain",
       pairOf(block("a") + "," + block("b"), onLane("a") + "," + onLane("b")),
       {{"a", errs("no such program")}},
       "failed",
       {"failed: no such program", "pending"},
       "flow f: failed, 2 steps",
       "a: no such program"},
      {"a missing body",
       pairOf(block("a") + "," + block("b"), onLane("b")),
       {},
       "failed",
       {R"(failed: this run file gives step "a" no body)", "pending"},
       "flow f: failed, 2 steps",
       R"(a: this run file gives step "a" no body)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    auto lane = std::make_shared<Scripted>(c.script);
    auto run = start(c.pair, lane, &journal);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->Approve(base::Context::background()));
    ASSERT_TRUE(run->Done().waitFor(10s));
    EXPECT_EQ(run->Status(), c.status);
    EXPECT_EQ(statuses(*run), c.steps);
    ASSERT_EQ(journal.lines.size(), 1u);
    const journal::Event& line = journal.lines[0];
    EXPECT_EQ(line.id, "run-test");
    EXPECT_EQ(line.source, "flow");
    EXPECT_EQ(line.kind, "run");
    EXPECT_EQ(line.projectPath, "/work/project");
    EXPECT_EQ(line.title, c.title);
    EXPECT_EQ(line.body, c.body);
    EXPECT_TRUE(line.Validate()) << line.Validate().error().message();
  }
}

TEST(FlowRun, InputsAndOutsReachTheLane) {
  auto lane = std::make_shared<Scripted>(
      std::map<std::string, Script>{{"a", gives(Value{{"x", 7}, {"extra", 1}})}});
  auto run = start(
      pairOf(block("a", {}, {"x:number"}) + "," + block("b", {"x:number"}, {"y:text", "z:text"}),
             onLane("a") + "," + onLane("b", R"(,"run":"echo","ask":"sure?")")),
      lane);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->Approve(base::Context::background()));
  ASSERT_TRUE(run->Done().waitFor(10s));
  auto seen = lane->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].Inputs);
  EXPECT_EQ(seen[0].Dir, "/work/project");
  ASSERT_TRUE(seen[1].Inputs);
  EXPECT_EQ(base::json::encode(*seen[1].Inputs), R"({"x":7})");
  EXPECT_EQ(seen[1].Outs, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(seen[1].Body.Run, "echo");
  EXPECT_EQ(run->Steps()[1].Ask, "sure?");
}

TEST(FlowRun, LargeValuesAreSharedNotCopied) {
  const std::string big(1 << 20, 'x');
  auto lane =
      std::make_shared<Scripted>(std::map<std::string, Script>{{"a", gives(Value{{"v", big}})}});
  auto run = start(pairOf(block("a", {}, {"v:text"}) + "," + block("b", {"v:text"}) + "," +
                              block("c", {"v:text"}),
                          onLane("a") + "," + onLane("b") + "," + onLane("c")),
                   lane);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->Approve(base::Context::background()));
  ASSERT_TRUE(run->Done().waitFor(10s));
  auto steps = run->Steps();
  ASSERT_TRUE(steps[0].Values);
  ASSERT_TRUE(steps[2].Inputs);
  EXPECT_EQ((*steps[2].Inputs)["v"].get_ref<const std::string&>().size(), big.size());
  // Every event of a step holds the step's own records, not copies of them.
  auto [log, signal] = run->Follow(0);
  size_t shared = 0;
  for (const auto& e : log) {
    if (!e.Step) continue;
    const StepState& now = steps[e.Step->Step == "a" ? 0 : e.Step->Step == "b" ? 1 : 2];
    if (e.Step->Values) {
      EXPECT_EQ(e.Step->Values.get(), now.Values.get());
      ++shared;
    }
    if (e.Step->Inputs) {
      EXPECT_EQ(e.Step->Inputs.get(), now.Inputs.get());
      ++shared;
    }
  }
  EXPECT_EQ(shared, 5u);  // a's values; b's and c's inputs as each began and as each ended
}

TEST(FlowRun, EventLogAndApproval) {
  auto run = start(pairOf(block("a"), onLane("a")),
                   std::make_shared<Scripted>(std::map<std::string, Script>{}));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->ID(), "run-test");
  auto [first, changed] = run->Follow(-1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Seq, 0);
  EXPECT_EQ(first[0].Status, "awaiting_approval");
  EXPECT_FALSE(first[0].Step);
  EXPECT_EQ(base::json::encode(toJSON(run->Steps()[0])),
            R"({"step":"a","lane":"script","status":"pending"})");

  auto [none, same] = run->Follow(5);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(same.done());

  ASSERT_TRUE(run->Approve(base::Context::background()));
  EXPECT_TRUE(same.done());  // the change after the call fired the signal it gave
  ASSERT_TRUE(run->Done().waitFor(10s));
  auto again = run->Approve(base::Context::background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "run run-test is ok, not waiting for approval");

  auto [all, now] = run->Follow(0);
  std::vector<std::string> seen;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Seq, static_cast<int64_t>(i));
    seen.push_back(all[i].Status +
                   (all[i].Step ? " " + all[i].Step->Step + " " + all[i].Step->Status : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"awaiting_approval", "running", "running a pending",
                                            "running a ok", "ok"}));
  auto json = toJSON(all[1]);
  EXPECT_EQ(json["run"], "run-test");
  EXPECT_TRUE(json["at"].get<std::string>().ends_with("Z"));
  EXPECT_FALSE(json.contains("step"));
}

TEST(FlowRun, SecondApproveWhileRunning) {
  auto run = start(pairOf(block("a"), onLane("a")),
                   std::make_shared<Scripted>(std::map<std::string, Script>{{"a", waits()}}));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->Approve(base::Context::background()));
  auto again = run->Approve(base::Context::background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("run run-test is ")) << again.error().message();
  EXPECT_TRUE(again.error().message().ends_with(", not waiting for approval"));
}

TEST(FlowRun, ParkedStepResumesWithTheAnswer) {
  auto lane = std::make_shared<Scripted>(
      std::map<std::string, Script>{{"ask", waits(Value{{"hint", "x"}})}});
  Journal journal;
  auto run = start(pairOf(block("ask", {}, {"ok:bool"}) + "," + block("use", {"ok:bool"}),
                          onLane("ask") + "," + onLane("use")),
                   lane, &journal);
  ASSERT_TRUE(run);
  auto early = run->Answer("ask", Value{{"ok", true}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "run run-test is awaiting_approval and asks nothing");

  ASSERT_TRUE(run->Approve(base::Context::background()));
  until(*run, "waiting");
  auto wrong = run->Answer("use", Value{{"ok", true}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), R"(run run-test waits on "ask", not on "use")");
  // Answered the moment the run parks, maybe before the walk waits: the answer is not lost.
  ASSERT_TRUE(run->Answer("ask", Value{{"ok", true}}));
  ASSERT_TRUE(run->Done().waitFor(10s));
  EXPECT_EQ(run->Status(), "ok");
  auto steps = run->Steps();
  EXPECT_EQ(base::json::encode(*steps[0].Values), R"({"hint":"x","ok":true})");
  auto seen = lane->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(base::json::encode(*seen[1].Inputs), R"({"ok":true})");
  EXPECT_EQ(journal.lines.at(0).title, "flow f: ok, 2 steps");
}

TEST(FlowRun, CancelWhileParked) {
  auto run = start(pairOf(block("ask") + "," + block("next"), onLane("ask") + "," + onLane("next")),
                   std::make_shared<Scripted>(std::map<std::string, Script>{{"ask", waits()}}));
  ASSERT_TRUE(run);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  ASSERT_TRUE(run->Approve(ctx));
  until(*run, "waiting");
  cancel();
  ASSERT_TRUE(run->Done().waitFor(10s));
  EXPECT_EQ(run->Status(), "cancelled");
  EXPECT_EQ(statuses(*run), (std::vector<std::string>{"waiting", "pending"}));
  auto late = run->Answer("ask", Value::object());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "run run-test is cancelled and asks nothing");
}

TEST(FlowRun, CancelDuringALaneMarksTheStepCancelled) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  class Ending : public Lane {
   public:
    explicit Ending(base::CancelFunc end) : end_(std::move(end)) {}
    std::string ID() const override { return "script"; }
    base::Result<Out> Run(const base::Context&, const In&) override {
      end_();
      return base::fail(base::Error("killed"));
    }

   private:
    base::CancelFunc end_;
  };
  auto run = start(pairOf(block("a"), onLane("a")), std::make_shared<Ending>(cancel));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->Approve(ctx));
  ASSERT_TRUE(run->Done().waitFor(10s));
  EXPECT_EQ(run->Status(), "cancelled");
  EXPECT_EQ(statuses(*run), std::vector<std::string>{"cancelled: the run was cancelled"});
}

TEST(FlowRun, PlanFailureAndIDs) {
  auto gap = Start(pairOf(block("b", {"v:number"}), onLane("b")), {}, Options{});
  ASSERT_FALSE(gap);
  EXPECT_TRUE(gap.error().message().starts_with("plan: ")) << gap.error().message();

  std::string a = newRunID(), b = newRunID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 20u);
  EXPECT_TRUE(a.starts_with("run-"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 4), std::string::npos) << a;
}

}  // namespace
}  // namespace runner::flowrun
