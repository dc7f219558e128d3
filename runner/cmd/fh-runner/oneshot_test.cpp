#include "runner/cmd/fh-runner/oneshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "runner/cmd/fh-runner/test_process.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace fhrunner {
namespace {

using runner::importer::Map;
using runner::importer::Node;
using testing::EnvChanges;
using ::testing::HasSubstr;
using testing::kNoLanes;
using ::testing::MatchesRegex;
using testing::Outcome;
using testing::runnerPath;
using testing::runProgram;
using testsupport::TempDir;

Outcome lanes(const std::string& input, const EnvChanges& env = {}) {
  TempDir tmp;
  std::string in = tmp / "stdin";
  std::ofstream(in, std::ios::binary) << input;
  return runProgram(runnerPath(), {"lanes"}, env, in);
}

// A graph of `size` bytes exactly: the padding sits before its closing brace, so a cut anywhere
// before the end leaves it unclosed.
std::string graphOfSize(size_t size) {
  std::string head = R"({"id":"g","blocks":[{"id":"think","side":"effect","unknown":1,)"
                     R"("capabilities":[{"effect":"llm.infer"}]}])";
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

TEST(LanesPrinter, PrintsTheTableOrTheGraphsExposure) {
  TempDir tmp;
  std::string table = tmp / "lanes.json";
  std::ofstream(table) << R"({"name":"desk","prefer":"","lanes":[{"id":"cloud",)"
                          R"("effects":["llm.infer"],"driver":"openai-http","model":"m",)"
                          R"("endpoint":"https://models.invalid/v1","egress":true,)"
                          R"("where":"a <shared> service & co"}]})";
  std::string unknown = tmp / "unknown.json";
  std::ofstream(unknown)
      << R"({"lanes":[{"id":"x","effects":["llm.infer"],"driver":"telepathy"}]})";

  struct Case {
    std::string name, input;
    EnvChanges env;
    int status;
    std::string out;  // exactly, unless it is "array"
    std::string err;  // a part of the standard error
  } cases[] = {
      {"empty input", "", {}, 0, std::string(kNoLanes), ""},
      {"blanks and line ends", " \n\t\r\n\n", {}, 0, std::string(kNoLanes), ""},
      {"table with an empty preference",
       "",
       {{"LANES_FILE", table}},
       0,
       "{\n  \"denyEgress\": false,\n  \"lanes\": [\n    {\n      \"id\": \"cloud\",\n"
       "      \"effects\": [\n        \"llm.infer\"\n      ],\n      \"egress\": true,\n"
       "      \"where\": \"a \\u003cshared\\u003e service \\u0026 co\"\n    }\n  ],\n"
       "  \"prefer\": \"local\"\n}\n",
       ""},
      {"a graph", graphOfSize(200), {{"LANES_FILE", table}}, 0, "array", ""},
      {"a graph of exactly the limit", graphOfSize(kMaxLanesInput), {}, 0, "array", ""},
      {"one byte over the limit",
       graphOfSize(kMaxLanesInput + 1),
       {},
       1,
       "",
       R"(err="stdin is not a block graph: )"},
      {"not JSON",
       "lanes please",
       {},
       1,
       "",
       R"(msg=fatal service=runner err="stdin is not a block graph: )"},
      {"JSON that is no graph",
       R"({"blocks":{"id":"x"}})",
       {},
       1,
       "",
       R"(err="stdin is not a block graph: )"},
      {"unknown driver",
       graphOfSize(200),
       {{"LANES_FILE", unknown}},
       1,
       "",
       "unknown driver telepathy"},
      {"unreadable table",
       "",
       {{"LANES_FILE", tmp / "missing.json"}},
       1,
       "",
       R"(err="lane config: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = lanes(c.input, c.env);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.out == "array") {
      auto v = base::json::parse(o.out);
      ASSERT_TRUE(v) << o.out;
      ASSERT_TRUE(v->is_array());
      ASSERT_EQ(v->size(), 1u);
      EXPECT_EQ((*v)[0]["block"], "think");
      EXPECT_TRUE(o.out.starts_with("[\n  {\n    \"block\": \"think\",\n")) << o.out;
      EXPECT_TRUE(o.out.ends_with("]\n"));
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    if (!c.err.empty()) {
      EXPECT_THAT(o.err, HasSubstr(c.err));
    }
  }
}

TEST(ImportMode, ArgumentsAndPaths) {
  TempDir tmp;
  std::string file = tmp / "notes.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"import"}, 2, "usage: fh-runner import <path>\n"},
      {{"import", file, "ignored"}, 1, "not a directory: " + file + "\n"},
      {{"import", tmp / "./sub/../notes.txt"}, 1, "not a directory: " + file + "\n"},
      {{"import", tmp / "missing"}, 1, "not a directory: " + (tmp / "missing") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = runProgram(runnerPath(), c.args, {});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(ImportMode, MapsATypeScriptProject) {
  std::string bin = LSP_NODE_BIN;
  VEMORA_NEED_TOOL(base::fs::stat(bin + "/typescript-language-server"),
                   "typescript-language-server");
  TempDir tmp;
  std::string root = *base::fs::realPath(tmp.path());
  auto write = [&](const std::string& rel, const std::string& data) {
    ASSERT_TRUE(base::fs::writeFileAtomic(base::fs::join(root, rel), data, 0644));
  };
  write("package.json", R"({"name":"demo"})");
  write("tsconfig.json", R"({"compilerOptions":{"target":"es2022","lib":["es2022","dom"]}})");
  write("main.ts",
        "export async function load(u: string) {\n  return fetch(u);\n}\n\n"
        "export function run(): number {\n  return 1;\n}\n");
  const char* path = std::getenv("PATH");
  // The language server's own temporary folders, which a killed server leaves, go with the test.
  TempDir servers("servers");
  Outcome o = runProgram(
      runnerPath(), {"import", root},
      {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}, {"TMPDIR", servers.path()}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\neffect    sym        sym:main.ts#load\n"));
  EXPECT_THAT(o.out, MatchesRegex("((pure|effect|unmapped) +(pkg|file|sym) +[^\n]+\n)+\n"
                                  "[0-9]+ nodes: [0-9]+ mapped, [0-9]+ unmapped "
                                  "\\(descended into [1-9][0-9]*\\)\n"
                                  "[0-9]+ of them are kernel blocks\n"));
}

Node node(std::string id, std::string level, std::string lang = "ts", bool expanded = false) {
  Node n;
  n.id = std::move(id);
  n.level = std::move(level);
  n.lang = std::move(lang);
  n.expanded = expanded;
  return n;
}

Map mapOf(std::vector<Node> nodes) {
  Map m;
  m.nodes = std::move(nodes);
  m.progress.total = static_cast<int64_t>(m.nodes.size());
  return m;
}

// Answers each id from a table; an id outside it fails. Records the order asked.
struct FakeImporter {
  std::map<std::string, Map> answers;
  std::vector<std::string> asked;
  std::function<void()> onExpand;

  ExpandFn fn() {
    return [this](const base::Context&, const std::string& root,
                  const std::string& id) -> base::Result<Map> {
      EXPECT_EQ(root, "/repo");
      asked.push_back(id);
      if (onExpand) onExpand();
      auto it = answers.find(id);
      if (it == answers.end()) return base::fail(base::errorf("no probe for {}", id));
      return it->second;
    };
  }
};

TEST(Deepen, SymbolsOfTheNewestExpansionBeforeItsFiles) {
  Map start = mapOf({node("pkg:a", "pkg"), node("pkg:b", "pkg"), node("pkg:plain", "pkg", ""),
                     node("pkg:done", "pkg", "ts", true), node("file:loose", "file")});
  Map afterA = mapOf({node("pkg:a", "pkg", "ts", true), node("pkg:b", "pkg"),
                      node("file:a1", "file"), node("file:a2", "file"), node("sym:s1", "sym"),
                      node("sym:s2", "sym"), node("sym:none", "sym", "")});
  // A later map still lists what is queued already: nothing is asked twice.
  Map afterS1 = afterA;
  afterS1.nodes[4].expanded = true;
  afterS1.nodes.push_back(node("sym:s3", "sym"));
  FakeImporter fake;
  fake.answers = {{"pkg:a", afterA}, {"sym:s1", afterS1}};

  auto [m, tried] = deepen(base::Context::background(), fake.fn(), "/repo", start);
  EXPECT_THAT(fake.asked, ::testing::ElementsAre("pkg:a", "sym:s1", "sym:s3", "sym:s2", "file:a1",
                                                 "file:a2", "pkg:b"));
  EXPECT_EQ(tried, 7);
  // The failures after the last success keep its map.
  EXPECT_EQ(m.nodes, afterS1.nodes);
}

TEST(Deepen, StopsAtTheAttemptLimit) {
  std::vector<Node> pkgs;
  for (int i = 0; i < 450; ++i) pkgs.push_back(node("pkg:" + std::to_string(i), "pkg"));
  FakeImporter fake;
  auto [m, tried] = deepen(base::Context::background(), fake.fn(), "/repo", mapOf(pkgs));
  EXPECT_EQ(tried, kMaxDescents);
  EXPECT_EQ(fake.asked.size(), 400u);
  EXPECT_EQ(fake.asked.front(), "pkg:0");
  EXPECT_EQ(m.nodes.size(), 450u);
}

TEST(Deepen, AnEndedBudgetStopsTheLoop) {
  std::vector<Node> pkgs;
  for (int i = 0; i < 10; ++i) pkgs.push_back(node("pkg:" + std::to_string(i), "pkg"));
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  FakeImporter fake;
  fake.onExpand = [&, cancel = cancel] {
    if (fake.asked.size() == 3) cancel();
  };
  auto [m, tried] = deepen(ctx, fake.fn(), "/repo", mapOf(pkgs));
  EXPECT_EQ(tried, 3);

  auto [none, triedNone] = deepen(ctx, fake.fn(), "/repo", mapOf(pkgs));
  EXPECT_EQ(triedNone, 0);
  EXPECT_EQ(none.nodes.size(), 10u);
}

std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(PrintImport, LinesTotalsBlocksAndOrphans) {
  Map m = mapOf(
      {node("pkg:.", "pkg"), node("file:a-very-long-file-name.ts", "file"), node("sym:x", "sym")});
  m.nodes[0].status = "effect";
  m.nodes[1].status = "pure";
  m.nodes[2].status = "unmapped";
  m.progress = {3, 2, 1};
  const std::string lines =
      "effect    pkg        pkg:.\n"
      "pure      file       file:a-very-long-file-name.ts\n"
      "unmapped  sym        sym:x\n"
      "\n3 nodes: 2 mapped, 1 unmapped (descended into 7)\n";
  core::model::BlockGraph two;
  two.Blocks = std::vector<core::model::BlockDef>(2);

  struct Case {
    std::string name;
    size_t orphans;
    bool blocksFail;
    int status;
    std::string out, err;
  } cases[] = {
      {"no orphans", 0, false, 0, lines + "2 of them are kernel blocks\n", ""},
      {"two orphans", 2, false, 0,
       lines + "2 of them are kernel blocks\n2 recorded decisions no longer find their node\n", ""},
      {"blocks fail", 2, true, 1, lines, "no map for this root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map withOrphans = m;
    withOrphans.orphans.resize(c.orphans);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int status = printImport(
        withOrphans, 7,
        [&]() -> base::Result<core::model::BlockGraph> {
          if (c.blocksFail) return base::fail(base::errorf("no map for this root"));
          return two;
        },
        out, err);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(readAll(out), c.out);
    EXPECT_EQ(readAll(err), c.err);
    std::fclose(out);
    std::fclose(err);
  }
}

}  // namespace
}  // namespace fhrunner
