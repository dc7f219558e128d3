// A real runner's graph routes: the body limit, the refusals of a flow, a flow that stops at its
// effect step, and shell blocks run with the request's inputs and secrets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"

namespace {

using base::json::Value;

constexpr const char* kToken = "graph-e2e-token-0123456789abcdef0123456789abcdef0123456789abcd";

class GraphE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::tempDir("graph-e2e"));
    ASSERT_TRUE(base::fs::makeDirAll(*dir_ + "/home/.vemora"));
    ASSERT_TRUE(base::fs::makeDirAll(*dir_ + "/workspaces"));
    runner_ = new testsupport::RunnerProcess(
        {"PATH=/usr/bin:/bin", "HOME=" + *dir_ + "/home", "SHELL=/bin/sh",
         "WORKSPACES_DIR=" + *dir_ + "/workspaces", "RUNNER_PID_FILE=" + *dir_ + "/runner.pid",
         "FLEET_SLOTS=0",
         // A cloud lane whose key sits in a variable of the table's choosing, and the default one.
         "CLOUD_LLM_URL=http://127.0.0.1:9/v1", "CLOUD_LLM_KEY_ENV=GRAPH_E2E_LANE_KEY",
         "GRAPH_E2E_LANE_KEY=sk-lane-e2e", "CLOUD_LLM_API_KEY=sk-cloud-e2e"},
        kToken);
    ASSERT_TRUE(runner_->healthy());
  }
  static void TearDownTestSuite() {
    delete runner_;
    (void)base::fs::removeAll(*dir_);
    delete dir_;
  }

  static std::string* dir_;
  static testsupport::RunnerProcess* runner_;
};

std::string* GraphE2E::dir_ = nullptr;
testsupport::RunnerProcess* GraphE2E::runner_ = nullptr;

// A lawful one-block flow padded with white space to exactly `size` bytes.
std::string paddedFlow(size_t size) {
  std::string flow =
      R"({"name":"pad","blocks":[{"name":"c","kind":"deterministic","blade":"pure",)"
      R"("out":[{"name":"v","type":"number"}],"body":{"builtin":"const","args":{"value":{"v":1}}}}]})";
  flow.append(size - flow.size(), ' ');
  return flow;
}

TEST_F(GraphE2E, BodyLimitIsEightMiB) {
  auto ok = runner_->send("POST", "/graph/execute", paddedFlow(8388608));
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  auto big = runner_->send("POST", "/graph/execute", paddedFlow(8388609));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"graph_too_large","message":"the graph exceeds 8 MiB"})"
                      "\n");
  auto bigInvoke = runner_->send("POST", "/graph/invoke", paddedFlow(8388609));
  EXPECT_EQ(bigInvoke.status, 413);
  EXPECT_EQ(bigInvoke.body, R"({"error":"block_too_large","message":"the request exceeds 8 MiB"})"
                            "\n");
}

TEST_F(GraphE2E, ExecuteRefusals) {
  auto notFlow = runner_->send("POST", "/graph/execute", R"({"name":"f","extra":1})");
  EXPECT_EQ(notFlow.status, 400);
  EXPECT_TRUE(notFlow.body.starts_with(R"({"error":"not_a_flow","message":"flow does not parse: )"))
      << notFlow.body;
  auto invalid =
      runner_->send("POST", "/graph/execute",
                    R"({"name":"","blocks":[{"name":"a","kind":"nope","blade":"pure"}]})");
  EXPECT_EQ(invalid.status, 400);
  auto v = base::json::parse(invalid.body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["error"], "invalid_flow");
  EXPECT_NE((*v)["message"].get<std::string>().find("; "), std::string::npos) << invalid.body;
}

TEST_F(GraphE2E, EffectStepIsGated) {
  Value flow = Value::parse(R"({"name":"f","blocks":[
      {"name":"c","kind":"deterministic","blade":"pure","out":[{"name":"v","type":"number"}],
       "body":{"builtin":"const","args":{"value":{"v":7}}}},
      {"name":"send","kind":"integration","blade":"effect","in":[{"name":"v","type":"number"}],
       "capabilities":["net.http"]}]})");
  Value out = runner_->json("POST", "/graph/execute", flow, 200);
  EXPECT_EQ(base::json::encode(out["result"]),
            R"({"flow":"f","values":{"c":{"v":7}},"gated":"send"})");
  EXPECT_EQ(out["plan"]["steps"][1]["decision"], "gated");
  EXPECT_EQ(out["plan"]["steps"][1]["reason"], "effect requires approval");
}

TEST_F(GraphE2E, InvokeShellBlockWithInputsAndSecrets) {
  Value req = Value::parse(R"({
    "block":{"name":"probe","kind":"compute","side":"effect","language":"shell",
      "entrypoint":"printf '{\"n\":\"%s\",\"db\":\"%s\",\"tok\":\"%s\"}' \"$FH_IN_MAX_TOKENS\" \"$DB_PASS\" \"${TERMINAL_TOKEN:-none}\"",
      "inputs":[{"name":"max-tokens","type":"string"}],
      "outputs":[{"name":"n","type":"string"},{"name":"db","type":"string"},{"name":"tok","type":"string"}],
      "capabilities":[{"effect":"secret.read","scope":"secret:DB_PASS"}]},
    "inputs":{"max-tokens":"512"},
    "secrets":{"DB_PASS":"hunter2"}})");
  Value out = runner_->json("POST", "/graph/invoke", req, 200);
  EXPECT_EQ(base::json::encode(out),
            R"({"block":"probe","outputs":{"db":"hunter2","n":"512","tok":"none"}})");
}

TEST_F(GraphE2E, InvokeBlocksNeverSeeTheRunnersKeys) {
  Value req = Value::parse(R"({
    "block":{"name":"keys","kind":"compute","side":"effect","language":"shell",
      "entrypoint":"printf '{\"cloud\":\"%s\",\"lane\":\"%s\"}' \"${CLOUD_LLM_API_KEY:-none}\" \"${GRAPH_E2E_LANE_KEY:-none}\"",
      "outputs":[{"name":"cloud","type":"string"},{"name":"lane","type":"string"}]}})");
  Value out = runner_->json("POST", "/graph/invoke", req, 200);
  EXPECT_EQ(base::json::encode(out),
            R"({"block":"keys","outputs":{"cloud":"none","lane":"none"}})");
}

TEST_F(GraphE2E, InvokeRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"block":{"name":"py","language":"python"}})", 422,
       R"({"error":"no_lane","message":"no lane runs language \"python\" — this runner only has the shell lane"})"},
      {R"({"block":{"name":"decl"}})", 422,
       R"({"error":"no_lane","message":"no lane runs language \"\" (a declarative block, no coded body) — this runner only has the shell lane"})"},
      {R"({"block":{}})", 400, R"({"error":"bad_request","message":"block.name is required"})"},
      {R"({"inputs":{}})", 400,
       R"({"error":"bad_request","message":"body must be {block, inputs?, secrets?}"})"},
      {R"({"block":{"name":"sh","language":"shell"}})", 422,
       R"({"error":"effect_failed","message":"sh: a shell block needs an entrypoint — the command to run"})"},
  };
  for (const auto& c : cases) {
    auto r = runner_->send("POST", "/graph/invoke", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(base::json::parse(r.body).value_or(Value()), base::json::parse(c.answer).value())
        << c.body << " → " << r.body;
  }
}

}  // namespace
