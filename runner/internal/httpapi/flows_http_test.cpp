// PUT /flows/file while the project's flows folder is swapped for a link to a folder outside: the
// checks pass on the real folder, and the files are still written only there. POST
// /flows/validate against the answer built as a JSON tree.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "core/plan/plan.h"
#include "core/schema/laws.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/link_swap.h"

namespace runner::httpapi {
namespace {

using runner::workspace::Manager;

const std::string kToken(64, 'f');

std::string pair(const std::string& name) {
  return R"({"name":")" + name + R"(","flow":{"name":")" + name +
         R"(","blocks":[{"name":"a","kind":"deterministic","blade":"pure",)"
         R"("out":[{"name":"v","type":"number"}],"body":{"builtin":"const","args":{"value":{"v":1}}}}]}})";
}

TEST(FlowFileRoutes, SavingWhileTheFolderIsSwappedWritesNothingOutside) {
  std::string tmpl = ::testing::TempDir() + "flowswap.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = *base::fs::realPath(tmpl);
  const std::string project = root + "/ws/proj";
  const std::string flows = project + "/.vemora/flows";
  const std::string outside = root + "/outside";
  ASSERT_TRUE(base::fs::makeDirAll(flows));
  ASSERT_TRUE(base::fs::makeDirAll(outside));
  ASSERT_TRUE(base::fs::symlink(outside, project + "/.vemora/elsewhere"));
  auto server = NewServer(std::make_shared<Manager>(Manager{root + "/ws"}), kToken, {}, nullptr);
  base::http::Mux mux;
  server->Register(mux);
  std::atomic<int> saved{0};
  std::mutex lastMu;
  std::string last;
  auto put = [&] {
    base::http::Request r("PUT", "/flows/file?ws=proj",
                          base::http::Headers{{"Authorization", "Bearer " + kToken}}, pair("ship"));
    base::http::ResponseRecorder w;
    mux.serveHTTP(w, r);
    if (w.code() == 200)
      ++saved;
    else {
      std::lock_guard lk(lastMu);
      last = std::to_string(w.code()) + " " + w.body();
    }
  };
  put();
  ASSERT_EQ(saved.load(), 1) << "a plain save: " << last;
  ASSERT_TRUE(base::fs::stat(flows + "/ship.flow.yaml"));
  int rounds = 0;
  testsupport::whileSwapping(
      flows, project + "/.vemora/elsewhere", [] {}, {put, put},
      [&] {
        auto left = base::fs::readDir(outside);
        ASSERT_TRUE(left);
        EXPECT_TRUE(left->empty())
            << left->size() << " files landed outside, the first " << (*left)[0].name;
      },
      rounds);
  EXPECT_GT(rounds, 0);
  server.reset();
  (void)base::fs::removeAll(root);
}

// The verdict as the route put it together when it built a tree of it first.
std::string treeVerdict(const std::string& body) {
  using base::json::Value;
  auto graph = core::model::parseBlockGraph(body, core::model::Members::kStrict);
  if (!graph) return "graph does not read: " + graph.error().message();
  std::vector<std::string> issues;
  for (const auto& i : core::schema::ValidateGraph(*graph)) issues.push_back(i.String());
  core::plan::Built built =
      core::plan::BuildGraphWith(*graph, nullptr, std::nullopt, core::lane::Preference{});
  Value plan = core::plan::toJSON(built.plan);
  if (plan["steps"].is_null()) plan["steps"] = Value::array();
  Value out = Value::object();
  out["ok"] = issues.empty() && !built.error;
  out["issues"] = issues;
  out["plan"] = std::move(plan);
  if (built.error && !built.error->message().empty()) out["error"] = built.error->message();
  return base::json::encodeLine(out);
}

core::model::Port port(std::string name, std::string type, bool required = true) {
  core::model::Port p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Required = required;
  return p;
}

// A graph with what a verdict can hold: non-deterministic sources flowing down, ambiguous and
// missing inputs, fields, laws broken, a "contains" ref, a block nothing uses, and names the
// writer escapes.
std::string graphBody(int n) {
  core::model::BlockGraph g;
  g.ID = "g<&>";
  g.Root = "b" + std::to_string(n - 1);
  g.Blocks.emplace();
  for (int i = 0; i < n; ++i) {
    core::model::BlockDef d;
    d.ID = d.Name = "b" + std::to_string(i);
    const bool nd = i % 40 == 0;
    d.Kind = nd ? "non-deterministic" : i % 97 == 5 ? "hunch" : "deterministic";
    d.Side = nd || i % 3 == 0 ? "effect" : "pure";
    d.Outputs = std::vector<core::model::Port>{port("o" + std::to_string(i), "T")};
    if (i % 7 == 0) {
      core::model::Port r = port("r\u2028", "Rec");
      r.Fields = {port("a", "T"), port("n", "</n>", false)};
      d.Outputs->push_back(std::move(r));
    }
    d.Refs.emplace();
    d.Inputs.emplace();
    for (int back : {1, 2, 5, i / 3 + 1}) {
      if (i - back < 0) continue;
      d.Refs->push_back({"uses", "b" + std::to_string(i - back), ""});
      d.Inputs->push_back(port("o" + std::to_string(i - back), "T"));
    }
    if (i % 9 == 0) d.Inputs->push_back(port("any", "T"));
    if (i % 11 == 0) d.Inputs->push_back(port("gone", "Nothing", i % 2 == 0));
    if (i % 13 == 0 && i > 20) d.Refs->push_back({"contains", "b" + std::to_string(i - 20), ""});
    if (nd) d.Capabilities.push_back({"llm.infer", "class:reasoning", ""});
    g.Blocks->push_back(std::move(d));
  }
  core::model::BlockDef lone;
  lone.ID = "lone \"one\"";
  lone.Side = "sideways";
  g.Blocks->push_back(lone);
  return base::json::encode(core::model::toJSON(g));
}

TEST(FlowValidateRoute, AnswersWhatTheTreeEncodes) {
  std::string tmpl = ::testing::TempDir() + "flowvalidate.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  auto server = NewServer(std::make_shared<Manager>(Manager{tmpl}), kToken, {}, nullptr);
  base::http::Mux mux;
  server->Register(mux);
  auto post = [&](const std::string& body) {
    base::http::Request r("POST", "/flows/validate",
                          base::http::Headers{{"Authorization", "Bearer " + kToken}}, body);
    base::http::ResponseRecorder w;
    mux.serveHTTP(w, r);
    return std::pair<int, std::string>(w.code(), w.body());
  };
  // Bodies read straight into the graph, and bodies only the tree reads: what follows the first
  // value is not looked at either way.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"empty", R"({"id":"g","root":"","blocks":[]})", ""},
      {"lawful",
       R"({"id":"g","root":"a","blocks":[{"id":"a","kind":"deterministic",)"
       R"("category":"logic","side":"pure"}]})",
       ""},
      {"cycle",
       R"({"id":"g","root":"a","blocks":[{"id":"a","side":"pure",)"
       R"("refs":[{"kind":"uses","to":"b"}]},{"id":"b","refs":[{"kind":"uses","to":"a"}]}]})",
       ""},
      {"missing root", R"({"id":"g","root":"x","blocks":[{"id":"a"}]})", " and then some"},
      {"keys in another case", R"({"ID":"g","Root":"a","BLOCKS":[{"Id":"a","SIDE":"pure"}]})", ""},
      {"a key again", R"({"id":"g","root":"a","root":"b","blocks":[{"id":"b"}]})", "]"},
      {"long", graphBody(700), "\n"},
      // Large enough that the graph and its plan are freed on a thread of their own.
      {"freed aside", graphBody(2100), ""},
  };
  for (const auto& [name, body, after] : cases) {
    auto [code, answer] = post(body + after);
    EXPECT_EQ(code, 200) << name << ": " << answer;
    EXPECT_EQ(answer, treeVerdict(body)) << name;
    if (name == "long") {
      // The case holds what it is meant to: issues, seams and sources.
      EXPECT_TRUE(answer.starts_with(R"({"ok":false,"issues":["block b)"));
      EXPECT_NE(answer.find(R"("error":"unresolved seams:\n  )"), std::string::npos);
      EXPECT_NE(answer.find(R"("sources":["b0","b40"])"), std::string::npos);
    }
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"id":"g","colour":"red"})",
       R"({"error":"bad_request","message":"invalid graph JSON: json: unknown field \"colour\""})"},
      {R"({"id":5})", R"({"error":"bad_request","message":"invalid graph JSON: json: cannot )"
                      R"(unmarshal number into field \"id\" of type string"})"},
      {"{\"id\":\"\xff\"}", R"({"error":"bad_request","message":"names must be valid UTF-8"})"},
      {R"({"id":"g",)",
       R"({"error":"bad_request","message":"invalid graph JSON: unexpected end of )"
       R"(JSON input"})"},
  };
  for (const auto& [body, answer] : refused) {
    auto [code, got] = post(body);
    EXPECT_EQ(code, 400) << body;
    EXPECT_EQ(got, answer + "\n") << body;
  }
  server.reset();
  (void)base::fs::removeAll(tmpl);
}

}  // namespace
}  // namespace runner::httpapi
