#include "runner/internal/httpapi/flow_lanes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace runner::httpapi {
namespace {

flowfile::Pair withLanes(const std::string& lanes) {
  auto v = base::json::parse(R"({"name":"f","run":{"lanes":{"lanes":)" + lanes + "}}}");
  EXPECT_TRUE(v);
  auto p = flowfile::pairFromJSON(*v);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : flowfile::Pair{};
}

TEST(FlowLanes, ByFamilyWithoutAFleet) {
  auto pair = withLanes(R"([{"id":"agent.claude","effects":["llm.infer"]},
      {"id":"shell.local","effects":["shell.exec"]},{"id":"human","effects":["human.approval"]},
      {"id":"navigate","effects":["ui.guide"]},{"id":"robot.arm","effects":["arm.move"]},
      {"id":"Shell.x","effects":["shell.exec"]}])");
  FlowLanes got = flowLanes(nullptr, "/p", "ws", pair);
  std::vector<std::string> ids;
  for (const auto& [id, lane] : got.lanes) ids.push_back(id + "=" + lane->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"agent.claude=agent.claude", "human=human",
                                           "navigate=navigate", "shell.local=shell.local"}));
  std::vector<std::string> facts;
  for (const auto& [id, f] : got.facts) facts.push_back(id + "=" + f.egress + f.where);
  EXPECT_EQ(facts,
            (std::vector<std::string>{"human=stays", "navigate=stays", "shell.local=stays"}));

  auto out = got.lanes.at("agent.claude")->Run(base::Context::background(), flowrun::In{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            R"(the "agent.claude" lane cannot run here: this runner has no fleet to call an agent )"
            "with");
}

TEST(FlowLanes, FirstWord) {
  EXPECT_EQ(firstWord({"", "  <nil> ", " out of turns \n", "later"}), "out of turns");
  EXPECT_EQ(firstWord({" ", "<nil>"}), "");
  EXPECT_EQ(firstWord({}), "");
}

}  // namespace
}  // namespace runner::httpapi
