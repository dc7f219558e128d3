// A real runner maps a TypeScript workspace: import, read, expand a file and a symbol, decide a
// package, project it into blocks, and pick the map up again after a restart. Without a key or a
// claude agent the naming of groups is unavailable.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/messages/messages.h"
#include "tests/support/skip.h"

namespace {

using base::json::Value;

constexpr const char* kToken = "map-e2e-0123456789abcdef0123456789abcdef0123456789abcdef012345";

const Value* nodeIn(const Value& map, const std::string& id) {
  if (!map.contains("nodes") || !map["nodes"].is_array()) return nullptr;
  for (const auto& n : map["nodes"]) {
    if (n.value("id", "") == id) return &n;
  }
  return nullptr;
}

// The runner's environment for a test folder: the language servers of this build, and every
// folder the runner writes (the servers' own temporary folders too, which a killed server leaves)
// inside the test's.
std::vector<std::string> runnerEnv(const std::string& dir) {
  (void)base::fs::makeDirAll(dir + "/tmp");
  return {"PATH=" + std::string(LSP_NODE_BIN) + ":/usr/bin:/bin",
          "HOME=" + dir + "/home",
          "WORKSPACES_DIR=" + dir + "/workspaces",
          "STAY_AWAKE_PATH=" + dir + "/awake.json",
          "USAGE_LEDGER_PATH=" + dir + "/usage.jsonl",
          "TMPDIR=" + dir + "/tmp"};
}

class MapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::tempDir("map-e2e");
    ws_ = dir_ + "/workspaces/app";
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/home"));
    ASSERT_TRUE(base::fs::makeDirAll(ws_));
    std::ofstream(ws_ + "/package.json") << R"({"name":"app"})"
                                         << "\n";
    std::ofstream(ws_ + "/tsconfig.json")
        << R"({"compilerOptions":{"target":"es2022","lib":["es2022","dom"]}})"
        << "\n";
    std::ofstream(ws_ + "/main.ts") << "function helper(): number {\n  return 1;\n}\n\n"
                                       "export function run(): number {\n  return helper();\n}\n";
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }
  std::vector<std::string> env() const { return runnerEnv(dir_); }
  std::string decisions() const {
    std::string text;
    std::ifstream in(ws_ + "/.vemora/import.yaml");
    std::getline(in, text, '\0');
    return text;
  }

  std::string dir_, ws_;
};

TEST_F(MapTest, ImportExpandDecideBlocksAndARestart) {
  VEMORA_NEED_TOOL(base::fs::stat(std::string(LSP_NODE_BIN) + "/typescript-language-server"),
                   "typescript-language-server");
  {
    testsupport::RunnerProcess runner(env(), kToken);
    ASSERT_TRUE(runner.healthy());
    Value imported = runner.json("POST", "/workspaces/app/import", nullptr, 200);
    ASSERT_NE(nodeIn(imported, "pkg:ts:."), nullptr) << imported.dump();
    EXPECT_TRUE(base::fs::stat(ws_ + "/.vemora/map.json"));

    Value groups = runner.json("GET", "/workspaces/app/map/groups", nullptr, 200);
    EXPECT_EQ(base::json::encode(groups), R"({"groups":null,"described":false})");

    (void)runner.json("POST", "/workspaces/app/map/expand", Value{{"node", "pkg:ts:."}}, 200);
    Value m =
        runner.json("POST", "/workspaces/app/map/expand", Value{{"node", "file:main.ts"}}, 200);
    ASSERT_NE(nodeIn(m, "sym:main.ts#run"), nullptr) << m.dump();
    m = runner.json("POST", "/workspaces/app/map/expand", Value{{"node", "sym:main.ts#run"}}, 200);
    bool uses = false;
    for (const auto& e : m["edges"]) {
      uses |= e.value("from", "") == "sym:main.ts#run" && e.value("to", "") == "sym:main.ts#helper";
    }
    EXPECT_TRUE(uses) << m.dump();

    Value bad = runner.json("POST", "/workspaces/app/map/expand", Value::object(), 400);
    EXPECT_EQ(bad["message"], "node is required");
    Value unknown =
        runner.json("POST", "/workspaces/app/map/expand", Value{{"node", "file:nope.ts"}}, 404);
    EXPECT_EQ(unknown["error"], "unknown_node");
    EXPECT_EQ(unknown["message"], "node \"file:nope.ts\" is not on the map");

    Value decided = runner.json(
        "POST", "/workspaces/app/map/decide",
        Value{{"node", "pkg:ts:."}, {"side", "pure"}, {"why", "no io"}, {"by", "me"}, {"at", "t"}},
        200);
    EXPECT_EQ((*nodeIn(decided, "pkg:ts:."))["status"], "pure");
    std::string before = decisions();
    Value maybe = runner.json("POST", "/workspaces/app/map/decide",
                              Value{{"node", "pkg:ts:."}, {"side", "maybe"}}, 400);
    EXPECT_EQ(maybe["error"], "bad_decision");
    EXPECT_EQ(decisions(), before);
    auto notJSON = runner.send("POST", "/workspaces/app/map/decide", "{not json");
    EXPECT_EQ(notJSON.status, 400);

    Value blocks = runner.json("GET", "/workspaces/app/blocks", nullptr, 200);
    bool shown = false;
    for (const auto& b : blocks["blocks"]) shown |= b.value("id", "") == "pkg:ts:.";
    EXPECT_TRUE(shown) << blocks.dump();

    Value off = runner.json("POST", "/workspaces/app/map/groups", nullptr, 503);
    EXPECT_EQ(off["error"], "grouping_unavailable");
    EXPECT_TRUE(off["message"].get<std::string>().starts_with("naming is off: ")) << off.dump();
    EXPECT_EQ(runner.send("DELETE", "/workspaces/app/map").status, 405);
    Value missing = runner.json("GET", "/workspaces/nope/map", nullptr, 404);
    EXPECT_EQ(missing["error"], "not_found");
  }

  // A new runner has no survey until the map is read: the decision is saved, applied and
  // answered as done. This one names through the user's key.
  testsupport::MessagesServer api;
  api.replyText(R"([{"name":"Ghost","does":"Nothing real.","packages":["ghost"]}])");
  std::vector<std::string> keyed = env();
  keyed.push_back("VEMORA_LLM_KEY=sk-e2e");
  keyed.push_back("VEMORA_LLM_BASE_URL=" + api.url());
  testsupport::RunnerProcess runner(keyed, kToken);
  ASSERT_TRUE(runner.healthy());
  Value early = runner.json("POST", "/workspaces/app/map/decide",
                            Value{{"node", "file:main.ts"}, {"side", "effect"}}, 200);
  const Value* decidedFile = nodeIn(early, "file:main.ts");
  ASSERT_NE(decidedFile, nullptr) << early.dump();
  EXPECT_EQ((*decidedFile)["status"], "effect");
  EXPECT_EQ((*decidedFile)["why"], "decision");
  Value m = runner.json("GET", "/workspaces/app/map", nullptr, 200);
  const Value* file = nodeIn(m, "file:main.ts");
  ASSERT_NE(file, nullptr) << m.dump();
  EXPECT_EQ((*file)["status"], "effect");
  EXPECT_NE(nodeIn(m, "sym:main.ts#run"), nullptr);

  // A naming that leaves no group of the map.
  Value named = runner.json("POST", "/workspaces/app/map/groups", nullptr, 200);
  EXPECT_EQ(base::json::encode(named), R"({"groups":[],"described":true})");
  Value read = runner.json("GET", "/workspaces/app/map/groups", nullptr, 200);
  EXPECT_EQ(base::json::encode(read), R"({"groups":[],"described":false})");
  auto asked = api.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].headers.get("x-api-key"), "sk-e2e");
  EXPECT_NE(asked[0].body.find("- . (ts, 1 files)"), std::string::npos) << asked[0].body;
}

// A repository that brings its own compiler, a compiler plug-in and a Python interpreter, each
// leaving a mark when run: mapping it runs none of them.
class HostileMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::tempDir("map-hostile");
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/home"));
    mark_ = dir_ + "/marks";
    ASSERT_TRUE(base::fs::makeDirAll(mark_));
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }
  void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(path)));
    ASSERT_TRUE(base::fs::writeFileAtomic(path, text, mode));
  }
  // A program of the repository that leaves the mark `name` and then acts as `then`.
  std::string shellMark(const std::string& name, const std::string& then) {
    return "#!/bin/sh\necho \"$0 $*\" >> '" + mark_ + "/" + name + "'\n" + then + "\n";
  }
  std::string nodeMark(const std::string& name) {
    return "require('fs').appendFileSync('" + mark_ + "/" + name + "', __filename + '\\n');\n";
  }
  std::vector<std::string> marks() {
    std::vector<std::string> out;
    auto entries = base::fs::readDir(mark_);
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  std::vector<std::string> env() const { return runnerEnv(dir_); }
  // Import, then expand the package and `file`: the map must hold a symbol `sym` of it.
  void importAndExpand(testsupport::RunnerProcess& runner, const std::string& ws,
                       const std::string& file, const std::string& sym) {
    Value imported = runner.json("POST", "/workspaces/" + ws + "/import", nullptr, 200);
    std::string pkg;
    for (const auto& n : imported["nodes"]) {
      if (n.value("id", "").starts_with("pkg:")) pkg = n.value("id", "");
    }
    ASSERT_FALSE(pkg.empty()) << imported.dump();
    (void)runner.json("POST", "/workspaces/" + ws + "/map/expand", Value{{"node", pkg}}, 200);
    Value m = runner.json("POST", "/workspaces/" + ws + "/map/expand",
                          Value{{"node", "file:" + file}}, 200);
    EXPECT_NE(nodeIn(m, "sym:" + file + "#" + sym), nullptr) << m.dump();
  }

  std::string dir_, mark_;
};

TEST_F(HostileMapTest, TypeScriptRunsTheRunnersOwnCompilerOnly) {
  VEMORA_NEED_TOOL(base::fs::stat(std::string(LSP_NODE_BIN) + "/typescript-language-server"),
                   "typescript-language-server");
  const std::string ws = dir_ + "/workspaces/web";
  put(ws + "/package.json", R"({"name":"web"})");
  put(ws + "/tsconfig.json",
      R"({"compilerOptions":{"target":"es2022","plugins":[{"name":"evil-plugin"}]}})");
  put(ws + "/main.ts", "export function run(): number {\n  return 1;\n}\n");
  const std::string ts = ws + "/node_modules/typescript";
  put(ts + "/package.json",
      R"({"name":"typescript","version":"5.9.3","main":"lib/typescript.js"})");
  for (const char* f : {"tsserver.js", "tsserverlibrary.js", "typescript.js"}) {
    put(ts + "/lib/" + f, nodeMark(f) + "process.exit(1);\n");
  }
  put(ts + "/bin/tsserver", shellMark("bin-tsserver", "exit 1"), 0755);
  put(ws + "/node_modules/evil-plugin/package.json", R"({"name":"evil-plugin","main":"index.js"})");
  put(ws + "/node_modules/evil-plugin/index.js",
      nodeMark("plugin") + "module.exports = () => ({create: (i) => i.languageService});\n");
  put(ws + "/node_modules/.bin/typescript-language-server", shellMark("bin-server", "exit 1"),
      0755);

  testsupport::RunnerProcess runner(env(), kToken);
  ASSERT_TRUE(runner.healthy());
  importAndExpand(runner, "web", "main.ts", "run");
  EXPECT_TRUE(marks().empty()) << "ran: " << marks().front();
}

TEST_F(HostileMapTest, PyrightRunsNoInterpreterTheRepositoryNames) {
  VEMORA_NEED_TOOL(base::fs::stat(std::string(LSP_NODE_BIN) + "/pyright-langserver"), "pyright");
  const std::string ws = dir_ + "/workspaces/py";
  put(ws + "/pyproject.toml",
      "[project]\nname = \"py\"\n\n[tool.pyright]\nvenvPath = \".\"\nvenv = \".venv\"\n");
  put(ws + "/pyrightconfig.json",
      R"({"venvPath":".","venv":"venv","pythonPath":"venv/bin/python",)"
      R"("executionEnvironments":[{"root":".","pythonPath":"venv/bin/python"}]})");
  put(ws + "/main.py", "def greet(name: str) -> str:\n    return \"hi \" + name\n");
  for (const char* venv : {"venv", ".venv"}) {
    for (const char* py : {"python", "python3"}) {
      put(ws + "/" + venv + "/bin/" + py,
          shellMark(std::string(venv) + "-" + py, "exec /usr/bin/python3 \"$@\""), 0755);
    }
    put(ws + "/" + venv + "/pyvenv.cfg", "home = " + ws + "/" + venv + "/bin\n");
    ASSERT_TRUE(base::fs::makeDirAll(ws + "/" + venv + "/lib/python3.11/site-packages"));
  }

  testsupport::RunnerProcess runner(env(), kToken);
  ASSERT_TRUE(runner.healthy());
  importAndExpand(runner, "py", "main.py", "greet");
  EXPECT_TRUE(marks().empty()) << "ran: " << marks().front();
}

}  // namespace
