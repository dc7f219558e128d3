#include "runner/internal/httpapi/agents_shelf_http.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runner/internal/agentdef/agentdef.h"
#include "runner/internal/broker/router.h"
#include "runner/internal/httpapi/rails_fixture_test.h"

namespace runner::httpapi {
namespace {

class AgentShelfTest : public RailsFixture {
 protected:
  void SetUp() override {
    RailsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ws_ = repo(m_->Root + "/app");
  }
  void agent(const std::string& project, const std::string& file, const std::string& text) {
    put(base::fs::join(agentdef::Dir(project), file), text);
  }
  // The instruction of the run the call started.
  std::string instructionOf(const base::http::ResponseRecorder& w) {
    std::string id = body(w)["runId"].get<std::string>();
    auto [run, found] = disp_->registry().get(id);
    EXPECT_TRUE(found) << id;
    return run.scope.instruction;
  }
  std::string ws_;
};

TEST_F(AgentShelfTest, TheShelfListsWhatLoadsBesideWhatDoesNot) {
  agent(m_->Root, "b.yaml", "prompt: Second.\nrail: byok\ntools: [grep]\n");
  agent(m_->Root, "a.yaml", "prompt: First.\ndescription: the first one\n");
  agent(m_->Root, "c.yml", "prompt: ignored\n");
  agent(m_->Root, "notes.txt", "prompt: ignored\n");
  agent(m_->Root, "blank.yaml", "prompt: '  '\n");
  startServer(false);

  auto w = serve("GET", "/agents");
  ASSERT_EQ(w.code(), 200) << w.body();
  const std::string blankPath = agentdef::Dir(m_->Root) + "/blank.yaml";
  EXPECT_EQ(w.body(),
            R"({"agents":[)"
            R"({"name":"a","prompt":"First.","model":"","tools":[],"readOnly":false,)"
            R"("isolation":"worktree","description":"the first one","rail":"auto"},)"
            R"({"name":"b","prompt":"Second.","model":"","tools":["grep"],"readOnly":false,)"
            R"("isolation":"worktree","description":"","rail":"byok"}],)"
            R"("broken":[{"name":"blank","reason":"agent \"blank\" has no prompt ()" +
                blankPath + R"(): that is a typo, not an agent"}]})" + "\n");

  auto empty = serve("GET", "/agents?ws=app");
  ASSERT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.body(), "{\"agents\":[],\"broken\":[]}\n");

  // A workspace linked into the root is read where the link points.
  agent(root_ + "/elsewhere", "far.yaml", "prompt: Far away.\n");
  ASSERT_TRUE(base::fs::symlink(root_ + "/elsewhere", m_->Root + "/linked"));
  auto linked = serve("GET", "/agents?ws=linked");
  ASSERT_EQ(linked.code(), 200) << linked.body();
  EXPECT_EQ(body(linked)["agents"][0]["name"], "far");

  EXPECT_EQ(serve("GET", "/agents?ws=nope").code(), 404);
  auto bad = serve("GET", "/agents?ws=..");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(body(bad)["error"], "bad_request");

  // Without a fleet the definition is still read first.
  agent(ws_, "plain.yaml", "prompt: Plain.\n");
  EXPECT_EQ(body(serve("POST", "/agents/ghost/run?ws=app"))["error"], "agent_unreadable");
  auto noFleet = serve("POST", "/agents/plain/run?ws=app");
  EXPECT_EQ(noFleet.code(), 503);
  EXPECT_EQ(body(noFleet)["error"], "no_fleet");
}

TEST_F(AgentShelfTest, ACallRefusesWhatItCannotStart) {
  agent(ws_, "paid.yaml", "prompt: Pay me.\nrail: byok\n");
  agent(ws_, "plain.yaml", "prompt: Plain.\n");
  startServer(true);

  struct Case {
    std::string target;
    int status;
    std::string code;
    std::string message;  // "" when not checked
  } cases[] = {
      {"/agents/plain/run?ws=%20%20", 400, "no_workspace",
       "an agent works inside a repository: name the workspace with ?ws="},
      {"/agents/plain/run", 400, "no_workspace", ""},
      {"/agents/plain/run?ws=nope", 404, "not_found", "workspace not found"},
      {"/agents/ghost/run?ws=app", 404, "agent_unreadable",
       "agent \"ghost\" was not found: there is no " + agentdef::Dir(ws_) + "/ghost.yaml"},
      {"/agents/paid/run?ws=app", 409, "rail_absent",
       "agent \"paid\": this agent asks to be paid for by rail byok, and this machine has no key "
       "of yours: put your Anthropic key in VEMORA_LLM_KEY or ANTHROPIC_API_KEY"},
  };
  for (const auto& c : cases) {
    auto w = serve("POST", c.target, R"({"task":"go"})");
    EXPECT_EQ(w.code(), c.status) << c.target << " " << w.body();
    EXPECT_EQ(body(w)["error"], c.code) << c.target;
    if (!c.message.empty()) {
      EXPECT_EQ(body(w)["message"], c.message) << c.target;
    }
  }
  EXPECT_TRUE(disp_->registry().list().empty());
}

TEST_F(AgentShelfTest, ACallStartsTheDefinitionWithTheTask) {
  agent(ws_, "fix.yaml",
        "prompt: \"  Fix the tests.  \"\nrail: subscription\nisolation: inplace\n");
  startServer(true);

  auto plain = serve("POST", "/agents/fix/run?ws=app");
  ASSERT_EQ(plain.code(), 200) << plain.body();
  EXPECT_EQ(body(plain)["driver"], "claude-cli");
  EXPECT_EQ(instructionOf(plain), "Fix the tests.");
  for (const char* notATask : {"not json", R"({"task":"   "})"}) {
    auto w = serve("POST", "/agents/fix/run?ws=app", notATask);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(instructionOf(w), "Fix the tests.");
  }
  auto tasked = serve("POST", "/agents/fix/run?ws=%20app%20", R"({"task":"  only the parser \n"})");
  ASSERT_EQ(tasked.code(), 200) << tasked.body();
  EXPECT_EQ(instructionOf(tasked),
            "Fix the tests.\n\nThe person calling you asks for this now:\nonly the parser");
  auto run = disp_->registry().get(body(tasked)["runId"].get<std::string>()).first;
  EXPECT_EQ(run.repoId, "app");
  EXPECT_EQ(run.isolation, "inplace");
}

TEST_F(AgentShelfTest, WithoutARouterAnAutoRailRunsItsDriverDirectly) {
  agent(ws_, "auto.yaml", "prompt: Anything.\nisolation: inplace\n");
  startServer(true);
  auto direct = serve("POST", "/agents/auto/run?ws=app");
  ASSERT_EQ(direct.code(), 200) << direct.body();
  EXPECT_EQ(body(direct)["driver"], "claude-cli");
}

TEST_F(AgentShelfTest, AnAutoRailGoesToTheRouterWhereTheFleetHasOne) {
  agent(ws_, "auto.yaml", "prompt: Anything.\nisolation: inplace\n");
  startServer(true);
  // The router is the dispatcher's before its first run, as the runner's start hands it over.
  disp_->setRouter(std::make_shared<broker::Router>());
  disp_->setSnapshots([](const base::Context&) {
    broker::ProviderSnapshot s;
    s.connectionId = "claude-cli";
    s.provider = "anthropic";
    s.adapter = "claude-cli";
    s.authMode = "subscription";
    s.installed = true;
    s.authenticated = true;
    s.health = "ready";
    return std::vector<broker::ProviderSnapshot>{s};
  });
  auto routed = serve("POST", "/agents/auto/run?ws=app");
  ASSERT_EQ(routed.code(), 200) << routed.body();
  EXPECT_EQ(body(routed)["driver"], "auto");
}

}  // namespace
}  // namespace runner::httpapi
