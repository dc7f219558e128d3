#include "runner/internal/fleet/fleet_request.h"

#include <gtest/gtest.h>

#include <string>

#include "runner/internal/httpapi/rails_fixture_test.h"

namespace runner::httpapi {

using runner::fleet::fleetRequest;
using runner::fleet::railDriver;
using runner::fleet::RunRequest;

namespace {

using FleetRequestTest = RailsFixture;

agentdef::Def def(std::string rail) {
  agentdef::Def d;
  d.name = "helper";
  d.prompt = "Help.";
  d.rail = std::move(rail);
  return d;
}

TEST_F(FleetRequestTest, EachRailGivesItsDriver) {
  setting("VEMORA_M2M_TOKEN", "tok");
  struct Case {
    std::string rail;
    bool mayRoute;
    std::string want;  // a driver, or the error's text
    bool ok;
  } cases[] = {
      {"", false, "claude-cli", true},
      {"subscription", true, "claude-cli", true},
      {"auto", true, "auto", true},
      {"auto", false, "claude-cli", true},
      {"sdk", false, "api-sdk", true},
      {"byok", false,
       "agent \"helper\": this agent asks to be paid for by rail byok, and this machine has no key "
       "of yours: put your Anthropic key in VEMORA_LLM_KEY or ANTHROPIC_API_KEY",
       false},
      {"Auto", true, "agent \"helper\" asks for the unknown rail \"Auto\"", false},
  };
  for (const auto& c : cases) {
    auto got = railDriver(c.mayRoute, def(c.rail), facade());
    ASSERT_EQ(got.has_value(), c.ok) << c.rail;
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.rail;
  }
  setting("ANTHROPIC_API_KEY", "k");
  EXPECT_EQ(railDriver(false, def("byok"), facade()).value_or(""), "api-byok");
}

TEST_F(FleetRequestTest, TheRequestCarriesTheCallAndTheDefinitionOnly) {
  flowrun::AgentCall call;
  call.Def = def("subscription");
  call.Def.isolation = "inplace";
  call.Def.model = "claude-opus";
  call.Def.tools = {"grep"};
  call.Prompt = "Help now.";
  call.Outs = {"answer"};
  call.Dir = "/somewhere";
  auto req = fleetRequest("app", true, call, facade());
  ASSERT_TRUE(req) << req.error().message();
  RunRequest want;
  want.repoId = "app";
  want.scope.instruction = "Help now.";
  want.isolation = "inplace";
  want.driver = "claude-cli";
  want.model = "claude-opus";
  EXPECT_EQ(base::json::encode(req->toJSON()), base::json::encode(want.toJSON()));
  call.Def.rail = "nope";
  EXPECT_FALSE(fleetRequest("app", true, call, facade()));
}

}  // namespace
}  // namespace runner::httpapi
