#include "runner/internal/flowrun/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "runner/internal/flowrun/lanes.h"
#include "tests/support/eventually.h"
#include "tests/support/threads.h"

namespace runner::flowrun {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

flowfile::Pair pairOf(const std::string& json) {
  auto v = base::json::parse(json);
  EXPECT_TRUE(v) << json;
  auto p = flowfile::pairFromJSON(*v);
  EXPECT_TRUE(p) << json << ": " << p.error().message();
  return p ? *p : flowfile::Pair{};
}

const char* kEmpty = R"({"name":"e","flow":{"name":"e","blocks":[]}})";

struct Fixture {
  base::SysTime now = base::SysTime(std::chrono::hours(24 * 400));
  FlowRuns runs{[this] { return now; }};

  // A registered run started `ago` before now; finished ("ok") unless `live`.
  std::shared_ptr<FlowEntry> add(const std::string& id, base::Duration ago, bool live = false) {
    Options opt;
    opt.ID = id;
    auto run = Start(pairOf(kEmpty), {}, opt);
    EXPECT_TRUE(run) << run.error().message();
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    auto at = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
    auto entry =
        std::make_shared<FlowEntry>(*run, "e", "", at, std::vector<flowPlanStep>{}, ctx, cancel);
    if (!live) {
      EXPECT_TRUE((*run)->Approve(ctx));
      EXPECT_TRUE((*run)->Done().waitFor(10s));
    }
    EXPECT_TRUE(runs.put(id, entry));
    return entry;
  }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& e : runs.all()) out.push_back(e->run()->ID());
    return out;
  }
};

TEST(FlowRuns, KeepsTheFiftyNewestFinishedAndEveryLiveRun) {
  Fixture f;
  f.add("live", 23h, true);
  for (int i = 0; i < 51; ++i) f.add("run-" + std::to_string(100 + i), 60min - i * 1min);
  auto ids = f.ids();
  ASSERT_EQ(ids.size(), 51u);
  EXPECT_EQ(ids.front(), "live");
  EXPECT_EQ(ids[1], "run-101");  // run-100 started first and went
  EXPECT_EQ(ids.back(), "run-150");
}

TEST(FlowRuns, FinishedRunsOlderThanADayGoOnTheNextSweep) {
  Fixture f;
  f.add("fresh", 24h);
  f.add("old", 24h + 1s);
  EXPECT_TRUE(f.runs.get("old"));  // a get does not sweep
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"fresh"}));
  EXPECT_FALSE(f.runs.get("old"));
}

TEST(FlowRuns, RunNobodyApprovedForADayIsStoppedAndSwept) {
  Fixture f;
  auto stale = f.add("stale", 24h + 1s, true);
  auto waiting = f.add("waiting", 23h, true);
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"waiting"}));
  EXPECT_TRUE(stale->stopped());
  EXPECT_EQ(stale->state().status, "cancelled");
  EXPECT_FALSE(waiting->stopped());
  EXPECT_EQ(waiting->state().status, "awaiting_approval");
}

TEST(FlowRuns, StopAndCloseAll) {
  Fixture f;
  auto live = f.add("live", 1min, true);
  auto done = f.add("done", 2min);
  EXPECT_FALSE(live->over());
  EXPECT_TRUE(done->over());
  done->stop();
  EXPECT_EQ(done->state().status, "ok");  // a final status stays what it was
  f.runs.closeAll();
  EXPECT_TRUE(live->stopped());
  EXPECT_TRUE(live->ctx().done());
  EXPECT_TRUE(live->gone().done());
  EXPECT_EQ(live->state().status, "cancelled");
  live->stop();  // once only
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"done", "live"}));
}

TEST(FlowRuns, PlanSummaryAndState) {
  auto pair = pairOf(R"({"name":"p","flow":{"name":"p","blocks":[
      {"name":"ask","kind":"non-deterministic","blade":"effect","capabilities":["human.approval"]},
      {"name":"ship","kind":"compute","blade":"effect","capabilities":["shell.exec"]},
      {"name":"free","kind":"compute","blade":"effect","capabilities":["shell.exec"]}]},
     "run":{"bodies":{"ask":{"lane":"agent.claude","agent":"x"},"ship":{"lane":"shell.local"}}}})");
  Options opt;
  opt.ID = "run-p";
  auto run = Start(pair, {}, opt);
  ASSERT_TRUE(run) << run.error().message();
  LaneFacts facts{{"agent.claude", {"leaves", "Anthropic"}}, {"shell.local", {"stays", ""}}};
  auto plan = flowPlanOf(**run, facts);
  Value json = Value::array();
  for (const auto& s : plan) json.push_back(toJSON(s));
  EXPECT_EQ(base::json::encode(json),
            R"([{"step":"ask","lane":"agent.claude","blade":"effect","kind":"non-deterministic",)"
            R"("egress":"leaves","where":"Anthropic"},)"
            R"({"step":"ship","lane":"shell.local","blade":"effect","kind":"compute",)"
            R"("egress":"stays"},)"
            R"({"step":"free","lane":"","blade":"effect","kind":"compute","egress":"unknown"}])");

  FlowEntry entry(*run, "p", "ws1", base::SysTime{}, plan, base::Context::background(), nullptr);
  flowState st = entry.state();
  EXPECT_EQ(st.id, "run-p");
  EXPECT_EQ(st.status, "awaiting_approval");
  ASSERT_EQ(st.steps.size(), 3u);
  Value v = toJSON(st);
  EXPECT_EQ(v["ws"], "ws1");
  st.id.clear();
  st.name.clear();
  st.ws.clear();
  st.plan.clear();
  st.steps.clear();
  EXPECT_EQ(base::json::encode(toJSON(st)),
            R"({"plan":[],"status":"awaiting_approval","steps":[]})");
}

// Runs that wait for a person, for their approval or at a human step, are records without a
// thread; past the cap a new run is refused until one of them moves on.
TEST(FlowRuns, WaitingRunsHoldNoThreadAndPastTheCapANewOneIsRefused) {
  auto pair = pairOf(R"({"name":"a","flow":{"name":"a","blocks":[
      {"name":"ask","kind":"non-deterministic","blade":"effect","capabilities":["human.approval"]}]},
     "run":{"bodies":{"ask":{"lane":"human"}}}})");
  Lanes lanes{{"human", std::make_shared<HumanLane>()}};
  FlowRuns runs;
  auto entryOf = [&](const std::string& id) {
    Options opt;
    opt.ID = id;
    auto run = Start(pair, lanes, opt);
    EXPECT_TRUE(run) << run.error().message();
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    return std::make_shared<FlowEntry>(*run, "a", "", std::chrono::system_clock::now(),
                                       std::vector<flowPlanStep>{}, ctx, cancel);
  };
  const size_t before = testsupport::threadsOfThisProcess();
  std::vector<std::shared_ptr<FlowEntry>> entries;
  for (size_t i = 0; i < kMaxWaitingFlowRuns; ++i) {
    auto e = entryOf("run-" + std::to_string(i));
    ASSERT_TRUE(runs.put(e->run()->ID(), e));
    // Half wait at the human step, half for their approval.
    if (i % 2 == 0) {
      ASSERT_TRUE(e->run()->Approve(e->ctx()));
    }
    entries.push_back(std::move(e));
  }
  for (size_t i = 0; i < entries.size(); i += 2) {
    ASSERT_TRUE(testsupport::eventually([&] { return entries[i]->run()->Status() == "waiting"; }));
  }
  EXPECT_TRUE(testsupport::eventually([&] {
    return testsupport::threadsOfThisProcess() <= before + 2;
  })) << testsupport::threadsOfThisProcess()
      << " threads, " << before << " before";

  auto extra = entryOf("run-extra");
  auto refused = runs.put("run-extra", extra);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kTooManyWaiting));
  EXPECT_EQ(refused.error().message(),
            "this runner already holds 300 flow runs that wait for a person (an approval or an "
            "answer); approve, answer or cancel one of them before starting another");
  EXPECT_FALSE(runs.get("run-extra"));

  // An answered run walks on to its end on a thread of its own, and leaves a place.
  ASSERT_TRUE(entries[0]->run()->Answer("ask", Value::object()));
  ASSERT_TRUE(entries[0]->run()->Done().waitFor(10s));
  EXPECT_EQ(entries[0]->run()->Status(), "ok");
  EXPECT_TRUE(runs.put("run-extra", extra));
  EXPECT_FALSE(runs.put("run-more", entryOf("run-more")));
  // So does a cancelled one; its parked step stays "waiting".
  entries[2]->stop();
  ASSERT_TRUE(entries[2]->run()->Done().waitFor(10s));
  EXPECT_EQ(entries[2]->run()->Status(), "cancelled");
  EXPECT_EQ(entries[2]->run()->Steps()[0].Status, "waiting");
  EXPECT_TRUE(runs.put("run-more", entryOf("run-more")));
  runs.closeAll();
}

}  // namespace
}  // namespace runner::flowrun
