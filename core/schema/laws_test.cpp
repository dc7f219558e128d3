#include "core/schema/laws.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::schema {
namespace {

using Texts = std::vector<std::string>;

Texts texts(const std::vector<Issue>& issues) {
  Texts out;
  for (const Issue& i : issues) out.push_back(i.String());
  return out;
}

// A flow named "f" holding the given blocks.
std::string flow(const std::string& blocks) { return R"({"name":"f","blocks":[)" + blocks + "]}"; }

const std::string kPure = R"("kind":"deterministic","blade":"pure")";

TEST(ContractLaws, EveryViolationInOrder) {
  struct Case {
    std::string name;
    std::string contract;
    Texts want;
  };
  const Case cases[] = {
      {"empty contract", "{}", {"flow: name is required", "flow: at least one block is required"}},
      {"lawful pure block", flow(R"({"name":"a",)" + kPure + "}"), {}},
      {"two unnamed blocks",
       flow("{" + kPure + "},{" + kPure + "}"),
       {"blocks[0] : name is required", "blocks[1] : name is required"}},
      {"duplicate names and a bad blade",
       flow(R"({"name":"a",)" + kPure + R"(},{"name":"a","kind":"compute","blade":"Pure"})"),
       {R"(blocks[1] a: duplicate block name "a")",
        R"(blocks[1] a: blade must be "pure" or "effect", got "Pure")"}},
      {"pure data",
       flow(R"({"name":"a","kind":"data","blade":"pure"})"),
       {R"(blocks[0] a: blade "pure" requires kind "deterministic", got "data")"}},
      {"pure of an unknown kind",
       flow(R"({"name":"a","kind":"magic","blade":"pure"})"),
       {R"(blocks[0] a: unknown kind "magic")"}},
      {"pure with an empty-model cost",
       flow(R"({"name":"a",)" + kPure + R"(,"cost":{}})"),
       {R"(blocks[0] a: a pure block is free by law, got cost model "")",
        R"(blocks[0] a.cost: unknown cost model "")"}},
      {"pure with capabilities",
       flow(R"({"name":"a",)" + kPure + R"(,"capabilities":["fs.read"]})"),
       {"blocks[0] a: a pure block declares no capabilities (the effect surface is the RIGHT "
        "side)"}},
      {"effect with an unknown body",
       flow(R"({"name":"a","kind":"compute","blade":"effect","body":{"builtin":"exec"}})"),
       {"blocks[0] a: an effect block cannot carry a builtin body in v0 (effects stop at the "
        "gate)",
        R"(blocks[0] a.body: unknown builtin "exec" (v0 set: const, template, transform, filter, module))"}},
      {"deterministic effect with llm.infer",
       flow(R"({"name":"a","kind":"deterministic","blade":"effect","capabilities":["llm.infer"]})"),
       {R"(blocks[0] a: capabilities[0]: "llm.infer" is a non-deterministic effect — kind must be "non-deterministic", got "deterministic")"}},
      {"non-deterministic without capabilities and a blank one",
       flow(
           R"({"name":"a","kind":"non-deterministic","blade":"effect"},)"
           R"({"name":"b","kind":"non-deterministic","blade":"effect","capabilities":[" ","human.ok"]})"),
       {"blocks[0] a: a non-deterministic block must declare the capability its "
        "non-determinism comes from (e.g. \"llm.infer\", \"human.approval\", \"entropy.random\")",
        "blocks[1] b.capabilities[0]: capability must be a non-empty abstract effect id"}},
      {"ports and fields",
       flow(
           R"({"name":"a",)" + kPure +
           R"(,"in":[{"name":"p","type":"t"},{"name":"p"},{"type":"t"}],)"
           R"("out":[{"name":"r","type":"rec","fields":[{"name":"x","type":"int"},)"
           R"({"name":"x","type":"int"},{"type":"int"},{"name":"y","fields":[{"name":"z","type":"t"}]}]}]})"),
       {R"(blocks[0] a.in[1] p: duplicate port name "p")",
        "blocks[0] a.in[1] p: port type is required", "blocks[0] a.in[2] : port name is required",
        R"(blocks[0] a.out[0] r.fields[1] x: duplicate field name "x")",
        "blocks[0] a.out[0] r.fields[2] : field name is required",
        "blocks[0] a.out[0] r.fields[3] y: field type is required",
        "blocks[0] a.out[0] r.fields[3] y: flat records only in v0 — a field cannot have fields"}},
      {"cost surfaces",
       flow(
           R"({"name":"a","kind":"compute","blade":"effect","cost":{"model":"fixed"}},)"
           R"({"name":"b","kind":"compute","blade":"effect","cost":{"model":"metered"}},)"
           R"({"name":"c","kind":"compute","blade":"effect","cost":{"model":"metered","metered":{"unit":" "}}},)"
           R"({"name":"d","kind":"compute","blade":"effect","cost":{"model":"fixed","fixed":{"amount":1}}},)"
           R"({"name":"e","kind":"compute","blade":"effect","cost":{"model":"Free"}})"),
       {R"(blocks[0] a.cost: cost model "fixed" requires the fixed surface)",
        R"(blocks[1] b.cost: cost model "metered" requires the metered surface)",
        R"(blocks[2] c.cost: cost model "metered" requires a unit (what is counted: "1K tokens", "read", "request"))",
        R"(blocks[4] e.cost: unknown cost model "Free")"}},
      {"tests",
       flow(
           R"({"name":"a","kind":"compute","blade":"effect","tests":[{"name":"t","in":{},"expect":{}}]},)"
           R"({"name":"b",)" +
           kPure +
           R"(,"body":{"builtin":"const"},"tests":[)"
           R"({"in":{},"expect":{}},{"name":"t","in":{},"expect":{}},{"name":"t"}]})"),
       {"blocks[0] a: only pure blocks may carry tests (effect is non-deterministic)",
        "blocks[0] a: a block with tests must declare an executable body to run them",
        "blocks[1] b.tests[0] : test name is required",
        R"(blocks[1] b.tests[2] t: duplicate test name "t")",
        "blocks[1] b.tests[2] t: test in (input values) is required",
        "blocks[1] b.tests[2] t: test expect (output values) is required"}},
      {"module without args.flow",
       flow(R"({"name":"m",)" + kPure + R"(,"body":{"builtin":"module"}})"),
       {"blocks[0] m.body: module subgraph does not parse: module: body.args.flow is required"}},
      {"module whose sub flow does not parse",
       flow(R"({"name":"m",)" + kPure + R"(,"body":{"builtin":"module","args":{"flow":{"x":1}}}})"),
       {R"(blocks[0] m.body: module subgraph does not parse: flow does not parse: json: unknown field "x")"}},
      {"module whose sub flow has two problems",
       flow(R"({"name":"m",)" + kPure +
            R"(,"body":{"builtin":"module","args":{"flow":{"blocks":[]}}}})"),
       {"blocks[0] m.body: module subgraph violates the laws: flow: name is required"}},
      {"effect module hiding an effect",
       flow(
           R"({"name":"m","kind":"deterministic","blade":"effect","body":{"builtin":"module",)"
           R"("args":{"flow":{"name":"in","blocks":[{"name":"i","kind":"compute","blade":"effect"},)"
           R"({"name":"j",)" +
           kPure + R"(}]}}}})"),
       {"blocks[0] m: an effect block cannot carry a builtin body in v0 (effects stop at the "
        "gate)",
        "blocks[0] m.body: a module is a pure composite (its subgraph is pure)",
        R"(blocks[0] m.body: a module is a pure composite: inner block "i" is "effect" — an effect cannot hide behind a pure contract)"}},
      {"nested modules",
       flow(R"({"name":"m",)" + kPure + R"(,"body":{"builtin":"module","args":{"flow":)" +
            flow(R"({"name":"n",)" + kPure + R"(,"body":{"builtin":"module","args":{"flow":)" +
                 flow(R"({"name":"x","kind":"data","blade":"pure"})") + "}}}") +
            "}}}"),
       {"blocks[0] m.body: module subgraph violates the laws: blocks[0] n.body: module subgraph "
        "violates the laws: blocks[0] x: blade \"pure\" requires kind \"deterministic\", got "
        "\"data\""}},
  };
  for (const Case& c : cases) {
    auto f = Parse(c.contract);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(texts(Validate(*f)), c.want) << c.name;
  }
}

TEST(GraphLaws, EveryViolationInOrder) {
  // A lawful block with the given id and extra members.
  auto block = [](const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","kind":"deterministic","side":"pure")" + extra + "}";
  };
  auto graph = [](const std::string& blocks) {
    return R"({"id":"g","root":"a","blocks":[)" + blocks + "]}";
  };
  struct Case {
    std::string name;
    std::string graph;
    Texts want;
  };
  const Case cases[] = {
      {"empty graph",
       "{}",
       {"graph: id is required", "graph: root is required",
        "graph: at least one block is required"}},
      {"lawful",
       graph(block("a", R"(,"cost":{"model":""},"refs":[{"kind":"uses","to":"b"},)"
                        R"({"kind":"contains","to":"b"}])")),
       {}},
      {"root and no blocks",
       R"({"id":"g","root":"r"})",
       {"graph: at least one block is required", R"(graph: root "r" is not among the blocks)"}},
      {"root not among the blocks comes last",
       graph(block("b", R"(,"side":"sideways")") + "," + block("b")),
       {R"(block b: side must be "pure" or "effect", got "sideways")",
        R"(graph: duplicate block id "b")", R"(graph: root "a" is not among the blocks)"}},
      {"repeats far down a long list, each told where it comes",
       [&] {
         std::string blocks = block("a");
         for (int i = 1; i < 40; ++i) {
           blocks += "," + block(i == 17 || i == 31 ? "b3"
                                 : i == 25          ? "a"
                                                    : "b" + std::to_string(i));
         }
         return graph(blocks);
       }(),
       {R"(graph: duplicate block id "b3")", R"(graph: duplicate block id "a")",
        R"(graph: duplicate block id "b3")"}},
      {"id-less blocks",
       R"({"id":"g","root":"","blocks":[)" + block("") + "," + block("") + "]}",
       {"graph: root is required", "block : id is required", "block : id is required"}},
      {"categories",
       graph(block("a", R"(,"kind":"data","side":"effect","category":"logic")") + "," +
             block("b", R"(,"category":"other")") + "," +
             block("c", R"(,"kind":"x","category":"other")")),
       {R"(block a: kind "data" belongs to category "resource", not "logic")",
        R"(block b: kind "deterministic" belongs to category "logic", not "other")",
        R"(block b: unknown category "other")", R"(block c: unknown kind "x")",
        R"(block c: unknown category "other")"}},
      {"pure laws",
       graph(block("a", R"(,"kind":"compute","capabilities":[{"effect":"fs.read"}],)"
                        R"("cost":{"model":"fixed","fixed":{"amount":1}})")),
       {R"(block a: side "pure" requires kind "deterministic", got "compute")",
        "block a: a pure block declares no capabilities (the effect surface is the RIGHT side)",
        R"(block a: a pure block is free by law, got cost model "fixed")"}},
      {"scopes",
       graph(block("a", R"(,"kind":"non-deterministic","side":"effect","capabilities":[)"
                        R"({"effect":"llm.infer","scope":"class:"},)"
                        R"({"effect":"llm.infer","scope":"class:reasoning"},)"
                        R"({"effect":"human.approval"},{"effect":"llm.infer","scope":"gpt-9"},)"
                        R"({"effect":"fs.read","scope":"vendor:x"},{"effect":""}])")),
       {
           "block a: capabilities[5]: effect must be a non-empty abstract id",
           R"(block a: capabilities[0]: "llm.infer" scope "class:" is runtime-specific — a llm.* scope names a neutral capability class ("class:<name>"), never a vendor, model id, endpoint or person)",
           R"(block a: capabilities[3]: "llm.infer" scope "gpt-9" is runtime-specific — a llm.* scope names a neutral capability class ("class:<name>"), never a vendor, model id, endpoint or person)",
       }},
      {"non-determinism",
       graph(
           block("a", R"(,"kind":"non-deterministic","side":"effect")") + "," +
           block(
               "b",
               R"(,"kind":"compute","side":"effect","capabilities":[{"effect":"entropy.random"}])")),
       {"block a: a non-deterministic block must declare the capability its non-determinism "
        "comes from (e.g. \"llm.infer\", \"human.approval\", \"entropy.random\")",
        R"(block b: capabilities[0]: "entropy.random" is a non-deterministic effect — kind must be "non-deterministic", got "compute")"}},
      {"ports",
       graph(block(
           "a",
           R"(,"inputs":[{"name":"p","type":"t"},{"name":"p","type":"t"},{"type":"t"},{"name":"q"}],)"
           R"("outputs":[{"name":"r","type":"rec","fields":[{"name":"x","type":"t"},)"
           R"({"name":"x","type":"t"},{"type":"t"},{"name":"y","fields":[{"name":"z","type":"t"}]}]}])")),
       {R"(block a: inputs: duplicate port name "p")", "block a: inputs[2]: port name is required",
        R"(block a: inputs "q": port type is required)",
        R"(block a: outputs "r": duplicate field name "x")",
        R"(block a: outputs "r": field name is required)",
        R"(block a: outputs "r".y: field type is required)",
        R"(block a: outputs "r".y: flat records only in v0 — a field cannot have fields)"}},
      {"costs",
       graph(block("a", R"(,"side":"effect","cost":{"model":"fixed"})") + "," +
             block("b", R"(,"side":"effect","cost":{"model":"metered","metered":{"unit":""}})") +
             "," + block("c", R"(,"side":"effect","cost":{"model":"metered"})") + "," +
             block("d", R"(,"side":"effect","cost":{"model":"per-use"})")),
       {R"(block a: cost model "fixed" requires the fixed surface)",
        R"(block b: cost model "metered" requires a unit (what is counted: "1K tokens", "read", "request"))",
        R"(block c: cost model "metered" requires the metered surface)",
        R"(block d: unknown cost model "per-use")"}},
      {"tests",
       graph(block("a", R"(,"tests":[{"in":{},"expect":{}},{"name":"t","in":{}},)"
                        R"({"name":"t","expect":{}}])") +
             "," + block("b", R"(,"side":"effect","tests":[{"name":"t","in":{},"expect":{}}])")),
       {"block a: tests[0]: name is required",
        "block a: tests[1]: expect (output values) is required",
        R"(block a: tests: duplicate test name "t")",
        "block a: tests[2]: in (input values) is required",
        "block b: only pure blocks may carry tests (effect is non-deterministic)"}},
      {"refs",
       graph(block("a", R"(,"refs":[{"kind":"uses","to":"b"},{"kind":"uses","to":"b"},)"
                        R"({"kind":"contains","to":"b"},{"kind":"calls","to":"c"}])")),
       {R"(block a: duplicate uses ref to "b")",
        R"(block a: ref to "c" has unknown kind "calls")"}},
  };
  for (const Case& c : cases) {
    auto g = model::parseBlockGraph(c.graph, model::Members::kStrict);
    ASSERT_TRUE(g) << c.name << ": " << g.error().message();
    EXPECT_EQ(texts(ValidateGraph(*g)), c.want) << c.name;
  }
}

TEST(Issue, JSONForm) {
  Issue i{"flow", "name is required"};
  EXPECT_EQ(base::json::encode(toJSON(i)), R"({"path":"flow","msg":"name is required"})");
  EXPECT_EQ(i.String(), "flow: name is required");
}

}  // namespace
}  // namespace core::schema
