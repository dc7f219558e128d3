// A real runner's flow file routes: a pair written over PUT reads back unchanged and lies on disk
// in the fixed key order, unlawful and malformed pairs are refused before anything is written,
// where the flows of a workspace, a linked workspace and the workspaces root live, and the graph
// check's verdicts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"

namespace {

using base::json::Value;

constexpr const char* kToken = "flows-e2e-token-0123456789abcdef0123456789abcdef0123456789abcde";

class FlowsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::tempDir("flows-e2e"));
    const std::string& d = *dir_;
    ASSERT_TRUE(base::fs::makeDirAll(d + "/home/.vemora"));
    ASSERT_TRUE(base::fs::makeDirAll(d + "/workspaces/proj"));
    // A workspace that is a link to a folder elsewhere.
    ASSERT_TRUE(base::fs::makeDirAll(d + "/elsewhere"));
    ASSERT_TRUE(base::fs::symlink(d + "/elsewhere", d + "/workspaces/linked"));
    // A file where the .vemora folder should be.
    ASSERT_TRUE(base::fs::makeDirAll(d + "/workspaces/blocked"));
    ASSERT_TRUE(base::fs::writeFileAtomic(d + "/workspaces/blocked/.vemora", "x", 0644));
    // A cloned repository whose .vemora leads out of it.
    ASSERT_TRUE(base::fs::makeDirAll(d + "/workspaces/cloned"));
    ASSERT_TRUE(base::fs::makeDirAll(d + "/outside/flows"));
    ASSERT_TRUE(base::fs::writeFileAtomic(d + "/outside/flows/x.flow.yaml", "name: x\n", 0644));
    ASSERT_TRUE(base::fs::symlink(d + "/outside", d + "/workspaces/cloned/.vemora"));
    runner_ = new testsupport::RunnerProcess(
        {"PATH=/usr/bin:/bin", "HOME=" + d + "/home", "WORKSPACES_DIR=" + d + "/workspaces",
         "RUNNER_PID_FILE=" + d + "/runner.pid", "FLEET_SLOTS=0"},
        kToken);
    ASSERT_TRUE(runner_->healthy());
  }
  static void TearDownTestSuite() {
    delete runner_;
    (void)base::fs::removeAll(*dir_);
    delete dir_;
  }

  static std::string read(const std::string& rel) {
    auto s = base::fs::readFile(*dir_ + "/" + rel);
    return s ? *s : "<" + s.error().message() + ">";
  }

  static std::string* dir_;
  static testsupport::RunnerProcess* runner_;
};

std::string* FlowsE2E::dir_ = nullptr;
testsupport::RunnerProcess* FlowsE2E::runner_ = nullptr;

// A pair with its members in no particular order: one effect step on a shell lane, one pure step.
const char* kShip = R"({"run":{"board":{"build":{"y":40,"x":120.5}},
  "bodies":{"deploy":{"when":{"is":"ok","step":"build"},"run":"make deploy","lane":"shell.local"}},
  "lanes":{"lanes":[{"effects":["shell.exec"],"id":"shell.local"}],"name":"desk"}},
 "flow":{"blocks":[
  {"out":[{"type":"string","name":"v"}],"body":{"args":{"value":{"v":"123"}},"builtin":"const"},
   "blade":"pure","kind":"deterministic","name":"build"},
  {"cost":{"fixed":{"amount":5},"currency":"EUR","model":"fixed"},"capabilities":["shell.exec"],
   "blade":"effect","kind":"compute","name":"deploy"}],
  "name":"ship"},"name":"ship"})";

const char* kShipContract =
    "name: ship\n"
    "blocks:\n"
    "  - name: build\n"
    "    kind: deterministic\n"
    "    blade: pure\n"
    "    out:\n"
    "      - name: v\n"
    "        type: string\n"
    "    body:\n"
    "      args:\n"
    "        value:\n"
    "          v: \"123\"\n"
    "      builtin: const\n"
    "  - name: deploy\n"
    "    kind: compute\n"
    "    blade: effect\n"
    "    capabilities:\n"
    "      - shell.exec\n"
    "    cost:\n"
    "      currency: EUR\n"
    "      fixed:\n"
    "        amount: 5\n"
    "      model: fixed\n";

const char* kShipRun =
    "lanes:\n"
    "  name: desk\n"
    "  lanes:\n"
    "    - id: shell.local\n"
    "      effects:\n"
    "        - shell.exec\n"
    "bodies:\n"
    "  deploy:\n"
    "    lane: shell.local\n"
    "    run: make deploy\n"
    "    when:\n"
    "      is: ok\n"
    "      step: build\n"
    "board:\n"
    "  build:\n"
    "    x: 120.5\n"
    "    \"y\": 40\n";

// The same pair in the runner's member order.
const char* kShipCanonical =
    R"({"name":"ship","flow":{"name":"ship","blocks":[)"
    R"({"name":"build","kind":"deterministic","blade":"pure","out":[{"name":"v","type":"string"}],)"
    R"("body":{"builtin":"const","args":{"value":{"v":"123"}}}},)"
    R"({"name":"deploy","kind":"compute","blade":"effect","capabilities":["shell.exec"],)"
    R"("cost":{"model":"fixed","currency":"EUR","fixed":{"amount":5}}}]},)"
    R"("run":{"lanes":{"name":"desk","lanes":[{"id":"shell.local","effects":["shell.exec"]}]},)"
    R"("bodies":{"deploy":{"lane":"shell.local","run":"make deploy",)"
    R"("when":{"step":"build","is":"ok"}}},"board":{"build":{"x":120.5,"y":40}}}})";

// A lawful pure flow of the given name.
std::string calm(const std::string& name, const std::string& args = R"({"value":{"v":1}})") {
  return R"({"name":")" + name + R"(","flow":{"name":")" + name +
         R"(","blocks":[{"name":"a","kind":"deterministic","blade":"pure",)"
         R"("out":[{"name":"v","type":"number"}],"body":{"builtin":"const","args":)" +
         args + "}}]}}";
}

TEST_F(FlowsE2E, SavedFlowReadsBackUnchangedAndFollowsTheKeyOrder) {
  auto put = runner_->send("PUT", "/flows/file?ws=proj", kShip);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"ok\":true}\n");
  EXPECT_EQ(read("workspaces/proj/.vemora/flows/ship.flow.yaml"), kShipContract);
  EXPECT_EQ(read("workspaces/proj/.vemora/flows/ship.run.yaml"), kShipRun);
  auto info = base::fs::stat(*dir_ + "/workspaces/proj/.vemora/flows");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isDir());

  auto get = runner_->send("GET", "/flows/file?ws=proj&name=ship");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, std::string(kShipCanonical) + "\n");
  // What was read, written again, gives the same files.
  EXPECT_EQ(runner_->send("PUT", "/flows/file?ws=proj", get.body).status, 200);
  EXPECT_EQ(read("workspaces/proj/.vemora/flows/ship.flow.yaml"), kShipContract);
  EXPECT_EQ(read("workspaces/proj/.vemora/flows/ship.run.yaml"), kShipRun);

  auto list = runner_->send("GET", "/flows?ws=proj");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"flows\":[\"ship\"]}\n");
}

TEST_F(FlowsE2E, UnlawfulPairIsRefusedWithEveryIssue) {
  std::string pair = kShip;
  pair.replace(pair.find(R"("deploy":{)"), 10, R"("ghost":{)");
  auto put = runner_->send("PUT", "/flows/file?ws=proj&x=1", pair);
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.body,
            R"({"error":"unlawful_flow","message":"ghost: body has no step in the contract; )"
            R"(deploy: effect step has no body in the run file","issues":["ghost: body has no )"
            R"(step in the contract","deploy: effect step has no body in the run file"]})"
            "\n");
  auto list = runner_->send("GET", "/flows?ws=proj");
  EXPECT_EQ(list.body.find("ghost"), std::string::npos);
}

TEST_F(FlowsE2E, StrictBodyAndNames) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string start;  // of the answer's body
  };
  std::string strayInBlock = calm("stray");
  strayInBlock.insert(strayInBlock.find(R"("kind")"), R"("colour":"red",)");
  const Case cases[] = {
      {"stray key in a block", strayInBlock, 400,
       R"({"error":"bad_json","message":"body must be a flow pair in JSON: )"},
      {"stray key in args", calm("args", R"({"value":{"v":1},"colour":"red"})"), 200,
       R"({"ok":true})"},
      {"not JSON", "{", 400,
       R"({"error":"bad_json","message":"body must be a flow pair in JSON: )"},
      {"upper case", calm("Bad"), 400,
       R"({"error":"bad_name","message":"flow name \"Bad\" must match ^[a-z0-9][a-z0-9-]*$"})"},
      {"leading hyphen", calm("-x"), 400,
       R"({"error":"bad_name","message":"flow name \"-x\" must match ^[a-z0-9][a-z0-9-]*$"})"},
      {"inner hyphens and digits", calm("a-1-b"), 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    auto r = runner_->send("PUT", "/flows/file?ws=proj", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.start)) << c.name << ": " << r.body;
  }
  auto bad = runner_->send("GET", "/flows/file?ws=proj&name=Bad");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with(R"({"error":"bad_name")")) << bad.body;
}

TEST_F(FlowsE2E, WhereTheFlowsLive) {
  // A linked workspace stores under the link's target.
  EXPECT_EQ(runner_->send("PUT", "/flows/file?ws=linked", calm("via-link")).status, 200);
  EXPECT_TRUE(base::fs::stat(*dir_ + "/elsewhere/.vemora/flows/via-link.flow.yaml"));
  EXPECT_EQ(runner_->send("GET", "/flows/file?ws=linked&name=via-link").status, 200);

  // Without ws, the workspaces root's own folder.
  ASSERT_TRUE(base::fs::makeDirAll(*dir_ + "/workspaces/.vemora/flows"));
  ASSERT_TRUE(base::fs::writeFileAtomic(*dir_ + "/workspaces/.vemora/flows/at-root.flow.yaml",
                                        "name: at-root\n", 0644));
  auto root = runner_->send("GET", "/flows");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "{\"flows\":[\"at-root\"]}\n");

  auto blocked = runner_->send("PUT", "/flows/file?ws=blocked", calm("b"));
  EXPECT_EQ(blocked.status, 500);
  EXPECT_TRUE(blocked.body.starts_with(R"({"error":"flows_unwritable","message":")"))
      << blocked.body;

  auto missingWs = runner_->send("GET", "/flows?ws=nope");
  EXPECT_EQ(missingWs.status, 404);
  EXPECT_EQ(missingWs.body, R"({"error":"not_found","message":"workspace not found"})"
                            "\n");
  EXPECT_EQ(runner_->send("GET", "/flows?ws=..").status, 400);
}

TEST_F(FlowsE2E, FlowFolderLeadingOutOfTheProjectIsRefused) {
  const std::string refused =
      R"({"error":"bad_request","message":".vemora/flows leads outside the project folder"})"
      "\n";
  auto list = runner_->send("GET", "/flows?ws=cloned");
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(list.body, refused);
  auto get = runner_->send("GET", "/flows/file?ws=cloned&name=x");
  EXPECT_EQ(get.status, 400);
  auto put = runner_->send("PUT", "/flows/file?ws=cloned", calm("y"));
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.body, refused);
  EXPECT_FALSE(base::fs::stat(*dir_ + "/outside/flows/y.flow.yaml"));
}

TEST_F(FlowsE2E, ReadAnswers) {
  auto missing = runner_->send("GET", "/flows/file?ws=proj&name=nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not_found","message":"there is no flow \"nope\" here"})"
                          "\n");
  ASSERT_TRUE(base::fs::makeDirAll(*dir_ + "/workspaces/proj/.vemora/flows"));
  ASSERT_TRUE(base::fs::writeFileAtomic(*dir_ + "/workspaces/proj/.vemora/flows/broken.flow.yaml",
                                        "name: broken\nsteps: 1\n", 0644));
  auto broken = runner_->send("GET", "/flows/file?ws=proj&name=broken");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with(
      R"({"error":"unreadable_flow","message":"contract does not parse: flow does not parse: )"))
      << broken.body;
}

TEST_F(FlowsE2E, GraphCheck) {
  auto empty = runner_->json("POST", "/flows/validate",
                             Value{{"id", "g"}, {"root", ""}, {"blocks", Value::array()}}, 200);
  EXPECT_EQ(
      base::json::encode(empty),
      R"({"ok":false,"issues":["graph: root is required","graph: at least one block is required"],)"
      R"("plan":{"flow":"g","steps":[]},)"
      R"("error":"root \"\" is not among the blocks"})");

  auto lawful =
      runner_->send("POST", "/flows/validate",
                    R"({"id":"g","root":"a","blocks":[{"id":"a","name":"a","kind":"deterministic",)"
                    R"("category":"logic","side":"pure","metadata":{"free":{"form":1}}}]})");
  EXPECT_EQ(lawful.status, 200);
  auto v = base::json::parse(lawful.body);
  ASSERT_TRUE(v) << lawful.body;
  EXPECT_EQ((*v)["ok"], true) << lawful.body;
  EXPECT_EQ((*v)["issues"], Value::array());
  EXPECT_EQ((*v)["plan"]["steps"].size(), 1u);
  EXPECT_FALSE(v->contains("error"));

  auto stray = runner_->send("POST", "/flows/validate", R"({"id":"g","colour":"red"})");
  EXPECT_EQ(stray.status, 400);
  EXPECT_TRUE(stray.body.starts_with(R"({"error":"bad_request","message":"invalid graph JSON: )"))
      << stray.body;

  // A graph takes the whole documents' cap: a few MiB are read whole, one byte past 8 MiB is
  // refused as a whole, never parsed as a cut prefix.
  auto graphOf = [](size_t size) {
    std::string g = R"({"id":"g","root":"","blocks":[]})";
    g.insert(g.size() - 1, std::string(size - g.size(), ' '));
    return g;
  };
  EXPECT_EQ(runner_->send("POST", "/flows/validate", graphOf(3'800'000)).status, 200);
  EXPECT_EQ(runner_->send("POST", "/flows/validate", graphOf(8u << 20)).status, 200);
  auto tooBig = runner_->send("POST", "/flows/validate", graphOf((8u << 20) + 1));
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(tooBig.body, R"({"error":"too_large","message":"request body exceeds 8 MiB"})"
                         "\n");
}

}  // namespace
