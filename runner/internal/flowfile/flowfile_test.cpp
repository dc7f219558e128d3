#include "runner/internal/flowfile/flowfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/tempdir.h"

namespace runner::flowfile {
namespace {

using base::json::Value;

Pair pairOf(const std::string& json) {
  auto v = base::json::parse(json);
  EXPECT_TRUE(v) << json;
  auto p = pairFromJSON(*v);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : Pair{};
}

std::string read(const std::string& path) {
  auto s = base::fs::readFile(path);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : "";
}

void write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::fs::writeFileAtomic(path, data, 0644));
}

// One effect step with a shell body, one pure step; member order as callers write it.
const char* kShipInOrder = R"({"name":"ship","flow":{"name":"ship","blocks":[
  {"name":"alpha","kind":"deterministic","blade":"pure",
   "out":[{"name":"v","type":"string","description":"123","required":true}],
   "body":{"builtin":"const","args":{"value":{"v":"true"},"note":"","text":"one\ntwo\n"}}},
  {"name":"run","kind":"compute","blade":"effect","capabilities":["shell.exec"],
   "cost":{"model":"fixed","currency":"EUR","fixed":{"amount":5},"notes":"per run"}}]},
 "run":{"lanes":{"name":"here","lanes":[{"id":"shell.local","effects":["shell.exec"]}]},
  "bodies":{"run":{"lane":"shell.local","run":"make deploy","when":{"step":"alpha","is":"ok"}},
            "alpha":{"lane":"shell.local","run":"true"}},
  "board":{"run":{"x":10,"y":20.5},"alpha":{"x":0,"y":0}}}})";

// The same pair with every member order turned around.
const char* kShipReversed = R"({"run":{"board":{"alpha":{"y":0,"x":0},"run":{"y":20.5,"x":10}},
  "bodies":{"alpha":{"run":"true","lane":"shell.local"},
            "run":{"when":{"is":"ok","step":"alpha"},"run":"make deploy","lane":"shell.local"}},
  "lanes":{"lanes":[{"effects":["shell.exec"],"id":"shell.local"}],"name":"here"}},
 "flow":{"blocks":[
  {"body":{"args":{"text":"one\ntwo\n","note":"","value":{"v":"true"}},"builtin":"const"},
   "out":[{"required":true,"description":"123","type":"string","name":"v"}],
   "blade":"pure","kind":"deterministic","name":"alpha"},
  {"cost":{"notes":"per run","fixed":{"amount":5},"currency":"EUR","model":"fixed"},
   "capabilities":["shell.exec"],"blade":"effect","kind":"compute","name":"run"}],
  "name":"ship"},"name":"ship"})";

const char* kShipContract =
    "name: ship\n"
    "blocks:\n"
    "  - name: alpha\n"
    "    kind: deterministic\n"
    "    blade: pure\n"
    "    out:\n"
    "      - name: v\n"
    "        type: string\n"
    "        description: \"123\"\n"
    "        required: true\n"
    "    body:\n"
    "      args:\n"
    "        note: \"\"\n"
    "        text: |\n"
    "          one\n"
    "          two\n"
    "        value:\n"
    "          v: \"true\"\n"
    "      builtin: const\n"
    "  - name: run\n"
    "    kind: compute\n"
    "    blade: effect\n"
    "    capabilities:\n"
    "      - shell.exec\n"
    "    cost:\n"
    "      currency: EUR\n"
    "      fixed:\n"
    "        amount: 5\n"
    "      model: fixed\n"
    "      notes: per run\n";

// "run" has a place in the key order, so the step of that name sorts before "alpha". The writer
// quotes a "y" key, which older YAML readers would take for a boolean.
const char* kShipRun =
    "lanes:\n"
    "  name: here\n"
    "  lanes:\n"
    "    - id: shell.local\n"
    "      effects:\n"
    "        - shell.exec\n"
    "bodies:\n"
    "  run:\n"
    "    lane: shell.local\n"
    "    run: make deploy\n"
    "    when:\n"
    "      is: ok\n"
    "      step: alpha\n"
    "  alpha:\n"
    "    lane: shell.local\n"
    "    run: \"true\"\n"
    "board:\n"
    "  run:\n"
    "    x: 10\n"
    "    \"y\": 20.5\n"
    "  alpha:\n"
    "    x: 0\n"
    "    \"y\": 0\n";

TEST(FlowFiles, ListKeepsFlowNamesInFileNameOrder) {
  testsupport::TempDir dir("flowfile");
  for (const char* f : {"b.flow.yaml", "a-b.flow.yaml", "a.flow.yaml", "Upper.flow.yaml",
                        "x.run.yaml", "notes.txt"}) {
    write(dir / f, "{}");
  }
  ASSERT_TRUE(base::fs::makeDirAll(dir / "c.flow.yaml"));
  auto names = List(dir.path());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a-b", "a", "b"}));

  auto none = List(dir / "missing");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(List(dir / "notes.txt"));
}

TEST(FlowFiles, NameRule) {
  for (const char* ok : {"a", "0", "a-b", "deploy-2", "a--"}) EXPECT_TRUE(ValidName(ok)) << ok;
  for (const char* bad : {"", "Bad", "-x", "a_b", "a.b", "a b", "é"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  EXPECT_EQ(ContractPath("/p/flows", "a"), "/p/flows/a.flow.yaml");
  EXPECT_EQ(RunPath("/p/flows", "a"), "/p/flows/a.run.yaml");
}

TEST(FlowFiles, SavesInTheKeyOrderWhateverTheMemberOrder) {
  testsupport::TempDir one("flowfile"), two("flowfile");
  ASSERT_TRUE(Save(one.path(), pairOf(kShipInOrder)));
  ASSERT_TRUE(Save(two.path(), pairOf(kShipReversed)));
  EXPECT_EQ(read(ContractPath(one.path(), "ship")), kShipContract);
  EXPECT_EQ(read(RunPath(one.path(), "ship")), kShipRun);
  EXPECT_EQ(read(ContractPath(two.path(), "ship")), kShipContract);
  EXPECT_EQ(read(RunPath(two.path(), "ship")), kShipRun);

  struct stat st {};
  ASSERT_EQ(::stat(ContractPath(one.path(), "ship").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(RunPath(one.path(), "ship").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto names = List(one.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"ship"});  // no temporary file left behind
}

TEST(FlowFiles, SavedPairLoadsBackUnchanged) {
  testsupport::TempDir dir("flowfile");
  Pair saved = pairOf(kShipInOrder);
  ASSERT_TRUE(Save(dir.path(), saved));
  auto loaded = Load(dir.path(), "ship");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(base::json::encode(toJSON(*loaded)), base::json::encode(toJSON(saved)));
  const Body& body = loaded->Run.Bodies->at("run");
  ASSERT_TRUE(body.When);
  EXPECT_EQ(body.When->Step, "alpha");
  EXPECT_EQ(loaded->Run.Board.at("run").Y, 20.5);
  // Saved again, the files keep their bytes.
  ASSERT_TRUE(Save(dir.path(), *loaded));
  EXPECT_EQ(read(ContractPath(dir.path(), "ship")), kShipContract);
  EXPECT_EQ(read(RunPath(dir.path(), "ship")), kShipRun);
}

TEST(FlowFiles, MissingRunFileIsAnEmptyOne) {
  testsupport::TempDir dir("flowfile");
  write(ContractPath(dir.path(), "calm"),
        "name: calm\nblocks:\n  - {name: a, kind: deterministic, blade: pure}\n");
  auto pair = Load(dir.path(), "calm");
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->Name, "calm");
  ASSERT_TRUE(pair->Run.Bodies);
  EXPECT_TRUE(pair->Run.Bodies->empty());
  EXPECT_TRUE(pair->Run.Board.empty());
  EXPECT_FALSE(pair->Run.Lanes.Lanes);
  ASSERT_TRUE(Save(dir.path(), *pair));
  EXPECT_EQ(read(RunPath(dir.path(), "calm")), "lanes:\n  lanes: null\nbodies: {}\n");
  EXPECT_EQ(read(ContractPath(dir.path(), "calm")),
            "name: calm\nblocks:\n  - name: a\n    kind: deterministic\n    blade: pure\n");
}

TEST(FlowFiles, PairSentWithoutBodiesWritesThemNull) {
  testsupport::TempDir dir("flowfile");
  Pair pair = pairOf(R"({"name":"calm","flow":{"name":"calm","blocks":[
      {"name":"a","kind":"deterministic","blade":"pure"}]}})");
  EXPECT_FALSE(pair.Run.Bodies);
  ASSERT_TRUE(Save(dir.path(), pair));
  EXPECT_EQ(read(RunPath(dir.path(), "calm")), "lanes:\n  lanes: null\nbodies: null\n");
}

TEST(FlowFiles, LoadErrors) {
  testsupport::TempDir dir("flowfile");
  auto missing = Load(dir.path(), "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::kNotExist));
  EXPECT_TRUE(missing.error().message().starts_with("contract: ")) << missing.error().message();

  write(ContractPath(dir.path(), "bent"), "name: bent\nstray: 1\n");
  auto bent = Load(dir.path(), "bent");
  ASSERT_FALSE(bent);
  EXPECT_FALSE(bent.error().is(base::kNotExist));
  EXPECT_TRUE(bent.error().message().starts_with("contract does not parse: flow does not parse: "))
      << bent.error().message();

  write(ContractPath(dir.path(), "ok"), "name: ok\n");
  ASSERT_TRUE(base::fs::makeDirAll(RunPath(dir.path(), "ok")));
  auto unreadable = Load(dir.path(), "ok");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("run file: "))
      << unreadable.error().message();
}

TEST(FlowFiles, ParseRun) {
  struct Case {
    const char* name;
    const char* data;
    const char* err;  // nullptr: parses; else the whole error, or its start when it ends in "…"
  };
  const Case cases[] = {
      {"empty file", "", nullptr},
      {"JSON", R"({"bodies":{"a":{"lane":"x"}},"board":{"a":{"x":1,"y":2}}})", nullptr},
      {"top-level steps", "steps: {}\n", R"(run file does not parse: json: unknown field "steps")"},
      {"body key command", "bodies:\n  a:\n    command: ls\n",
       R"(run file does not parse: json: unknown field "bodies.a.command")"},
      {"spot key z", "board:\n  a: {x: 1, z: 2}\n", "run file does not parse: …"},
      {"bodies a list", "bodies: [a]\n", "run file does not parse: …"},
      {"a timestamp", "bodies:\n  a:\n    lane: 2024-01-02\n",
       "run file does not parse: does not normalise: YAML timestamp scalars are not part of flow "
       "v0 — quote the string"},
      {"YAML syntax", "bodies: [\n", "run file does not parse: yaml: …"},
      {"lane table fault", "lanes:\n  lanes:\n    - id: a\n      egres: true\n",
       R"(lane table does not parse: json: unknown field "lanes[0].egres")"},
  };
  for (const auto& c : cases) {
    auto run = ParseRun(c.data);
    if (c.err == nullptr) {
      EXPECT_TRUE(run) << c.name << ": " << run.error().message();
      continue;
    }
    ASSERT_FALSE(run) << c.name;
    std::string want = c.err;
    if (want.ends_with("…")) {
      want.resize(want.size() - std::string("…").size());
      EXPECT_TRUE(run.error().message().starts_with(want))
          << c.name << ": " << run.error().message();
    } else {
      EXPECT_EQ(run.error().message(), want) << c.name;
    }
  }
  auto empty = ParseRun("");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Bodies);
  EXPECT_TRUE(empty->Bodies->empty());
  auto json = ParseRun(cases[1].data);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->Bodies->at("a").Lane, "x");
  EXPECT_EQ(json->Board.at("a").Y, 2);
}

TEST(FlowFiles, FailedRunFileWritePutsTheOldContractBack) {
  testsupport::TempDir dir("flowfile");
  Pair pair = pairOf(kShipInOrder);
  ASSERT_TRUE(base::fs::makeDirAll(RunPath(dir.path(), "ship")));

  // No contract before: none after.
  ASSERT_FALSE(Save(dir.path(), pair));
  EXPECT_FALSE(base::fs::stat(ContractPath(dir.path(), "ship")));

  // A contract before: the same bytes after.
  const std::string old = "name: ship\nblocks: []\n";
  write(ContractPath(dir.path(), "ship"), old);
  auto failed = Save(dir.path(), pair);
  ASSERT_FALSE(failed);
  EXPECT_EQ(read(ContractPath(dir.path(), "ship")), old);
  auto names = List(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"ship"});
}

TEST(FlowFiles, UnlawfulPairWritesNothing) {
  testsupport::TempDir dir("flowfile");
  Pair pair = pairOf(kShipInOrder);
  pair.Run.Bodies->erase("run");
  Body ghost;
  ghost.Lane = "shell.local";
  pair.Run.Bodies->emplace("ghost", ghost);
  auto st = Save(dir.path(), pair);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "unlawful flow: ghost: body has no step in the contract; run: effect step has no body "
            "in the run file");
  auto names = base::fs::readDir(dir.path());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST(FlowFiles, PairFromJSONIsStrictOutsideFreeValues) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"stray top key", R"({"name":"a","extra":1})", false},
      {"stray key in a block",
       R"({"flow":{"blocks":[{"name":"a","kind":"deterministic","blade":"pure","x":1}]}})", false},
      {"stray key in a body", R"({"run":{"bodies":{"a":{"lane":"l","command":"ls"}}}})", false},
      {"stray key in a when", R"({"run":{"bodies":{"a":{"lane":"l","when":{"if":"a"}}}}})", false},
      {"stray key in an offer", R"({"run":{"lanes":{"lanes":[{"id":"l","x":1}]}}})", false},
      {"stray key in the run", R"({"run":{"steps":{}}})", false},
      {"free args",
       R"({"flow":{"blocks":[{"name":"a","kind":"deterministic","blade":"pure",
           "body":{"builtin":"const","args":{"anything":{"goes":1}}}}]}})",
       true},
      {"free test values",
       R"({"flow":{"blocks":[{"name":"a","kind":"deterministic","blade":"pure",
           "tests":[{"name":"t","in":{"any":1},"expect":{"thing":2}}]}]}})",
       true},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.json);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(pairFromJSON(*v).has_value(), c.ok) << c.name;
  }
}

TEST(FlowFiles, ReorderTouchesEveryMappingAtEveryDepth) {
  auto v = base::json::parse(
      R"({"zeta":1,"when":{"step":"a","is":"ok"},"alpha":[{"type":"t","name":"n","b":0,"a":0}],
          "name":"x"})");
  ASSERT_TRUE(v);
  reorder(*v);
  EXPECT_EQ(base::json::encode(*v),
            R"({"name":"x","when":{"is":"ok","step":"a"},"alpha":[{"name":"n","type":"t","a":0,)"
            R"("b":0}],"zeta":1})");
}

}  // namespace
}  // namespace runner::flowfile
