#include "core/model/model.h"

#include <gtest/gtest.h>

#include <string>

namespace core::model {
namespace {

using base::json::Value;

std::string encode(const Value& v) { return base::json::encode(v); }

Port port(std::string name, std::string type) {
  Port p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  return p;
}

TEST(ModelTest, EffectFamiliesAndNonDeterminism) {
  struct Case {
    std::string_view effect, family;
    bool nonDeterministic;
  };
  for (const Case& c : {
           Case{"llm.infer", "llm", true},
           Case{"human.approval", "human", true},
           Case{"entropy.random", "entropy", true},
           Case{"llm", "llm", true},
           Case{"llmx.infer", "llmx", false},
           Case{"a.b.c", "a", false},
           Case{".x", "", false},
           Case{"LLM.infer", "LLM", false},
           Case{"", "", false},
       }) {
    EXPECT_EQ(EffectFamily(c.effect), c.family) << c.effect;
    EXPECT_EQ(EffectIsNonDeterministic(c.effect), c.nonDeterministic) << c.effect;
  }
  EXPECT_TRUE(IsNonDeterministic("non-deterministic"));
  EXPECT_FALSE(IsNonDeterministic("Non-deterministic"));
  EXPECT_FALSE(IsNonDeterministic("deterministic"));
}

TEST(ModelTest, KindsBelongToTheirCategory) {
  EXPECT_EQ(categoryOf("data"), "resource");
  EXPECT_EQ(categoryOf("integration"), "resource");
  EXPECT_EQ(categoryOf("non-deterministic"), "logic");
  EXPECT_EQ(categoryOf("Data"), std::nullopt);
  EXPECT_EQ(categoryOf(""), std::nullopt);
  EXPECT_TRUE(holds(builtinSet, "module"));
  EXPECT_FALSE(holds(builtinSet, "Module"));
}

TEST(ModelTest, BlockDefWritesOmittedAlwaysAndNullApart) {
  BlockDef never;
  EXPECT_EQ(encode(toJSON(never)),
            R"({"id":"","name":"","version":"","category":"","kind":"","side":"",)"
            R"("inputs":null,"outputs":null,"refs":null,"cost":{"model":""}})");

  BlockDef b;
  b.ID = "b1";
  b.Name = "Fetch";
  b.Version = "1.0.0";
  b.Category = "resource";
  b.Kind = "integration";
  b.Side = "effect";
  b.Inputs.emplace();
  Port page = port("page", "record");
  page.Required = true;
  page.Description = "the page";
  page.Fields = {port("url", "text")};
  b.Outputs = std::vector<Port>{page};
  BlockRef ref;
  ref.Kind = "uses";
  ref.To = "b2";
  ref.As = "helper";
  b.Refs = std::vector<BlockRef>{ref};
  b.Cost.Model = "metered";
  b.Cost.Currency = "EUR";
  b.Cost.Fixed = FixedCost{2};
  b.Cost.Metered.emplace().Unit = "request";
  b.Cost.Metered->UnitPrice = 0.5;
  b.Cost.Notes = "n";
  b.Metadata = Value::parse(R"({"z":1,"a":{"y":true,"b":[2,{"d":0,"c":1}]}})");
  TestCase t;
  t.Name = "t";
  t.In = Value::object();
  b.Tests = {t};
  b.Language = "shell";
  b.Entrypoint = "echo {}";
  b.Capabilities = {{"llm.infer", "class:reasoning", "why"}};
  b.Hash = "h";
  EXPECT_EQ(encode(toJSON(b)),
            R"({"id":"b1","name":"Fetch","version":"1.0.0","category":"resource",)"
            R"("kind":"integration","side":"effect","inputs":[],)"
            R"("outputs":[{"name":"page","type":"record","required":true,)"
            R"("description":"the page","fields":[{"name":"url","type":"text"}]}],)"
            R"("refs":[{"kind":"uses","to":"b2","as":"helper"}],)"
            R"("cost":{"model":"metered","currency":"EUR","fixed":{"amount":2},)"
            R"("metered":{"unit":"request","unitPrice":0.5},"notes":"n"},)"
            R"("metadata":{"a":{"b":[2,{"c":1,"d":0}],"y":true},"z":1},)"
            R"("tests":[{"name":"t","in":{},"expect":null}],"language":"shell",)"
            R"("entrypoint":"echo {}",)"
            R"("capabilities":[{"effect":"llm.infer","scope":"class:reasoning","notes":"why"}],)"
            R"("hash":"h"})");

  MeteredCost included{"1K tokens", 0, 100};
  EXPECT_EQ(encode(toJSON(included)), R"({"unit":"1K tokens","unitPrice":0,"includedUnits":100})");
  EXPECT_EQ(encode(toJSON(BlockGraph{})), R"({"id":"","root":"","blocks":null})");
  EXPECT_EQ(encode(toJSON(BlockGraph{"g", "r", std::vector<BlockDef>{}})),
            R"({"id":"g","root":"r","blocks":[]})");
}

TEST(ModelTest, MetadataIsLeftOutWhenEmptyHoweverItCame) {
  const std::string head = R"({"id":"g","root":"a","blocks":[{"id":"a","name":"A")";
  const std::string written =
      R"({"id":"g","root":"a","blocks":[{"id":"a","name":"A","version":"","category":"",)"
      R"("kind":"","side":"","inputs":null,"outputs":null,"refs":null,"cost":{"model":""}}]})";
  for (const std::string member : {"", R"(,"metadata":null)", R"(,"metadata":{})"}) {
    const std::string text = head + member + "}]}";
    auto tree = parseBlockGraph(text);
    ASSERT_TRUE(tree) << text << ": " << tree.error().message();
    EXPECT_EQ(encode(toJSON(*tree)), written) << text;
    size_t end = 0;
    auto plain = readPlainBlockGraph(text, end);
    ASSERT_TRUE(plain) << text;
    EXPECT_EQ(encode(toJSON(*plain)), written) << text;
  }
  // A block made in code takes members into metadata it never had.
  BlockDef b;
  EXPECT_TRUE(b.Metadata.empty());
  b.Metadata["k"] = "v";
  EXPECT_EQ(
      encode(toJSON(b)),
      R"({"id":"","name":"","version":"","category":"","kind":"","side":"",)"
      R"("inputs":null,"outputs":null,"refs":null,"cost":{"model":""},"metadata":{"k":"v"}})");
}

TEST(ModelTest, BlockGraphReadsBackWhatItWrote) {
  const std::string text =
      R"({"id":"g","root":"a","blocks":[{"id":"a","name":"A","version":"","category":"logic",)"
      R"("kind":"deterministic","side":"pure","inputs":[{"name":"x","type":"int"}],)"
      R"("outputs":null,"refs":[],"cost":{"model":"fixed","fixed":{"amount":3}},)"
      R"("metadata":{"k":[1,2.5]},"tests":[{"name":"t","in":{"x":1},"expect":null}],)"
      R"("capabilities":[{"effect":"fs.read"}]}]})";
  auto g = parseBlockGraph(text);
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ(orEmpty(g->Blocks).size(), 1u);
  const BlockDef& a = g->Blocks->front();
  EXPECT_FALSE(a.Outputs.has_value());
  ASSERT_TRUE(a.Refs.has_value());
  EXPECT_TRUE(a.Refs->empty());
  EXPECT_TRUE(a.Metadata["k"][0].is_number_float());
  EXPECT_TRUE((*a.Tests[0].In)["x"].is_number_float());
  EXPECT_FALSE(a.Tests[0].Expect.has_value());
  EXPECT_EQ(encode(toJSON(*g)),
            R"({"id":"g","root":"a","blocks":[{"id":"a","name":"A","version":"",)"
            R"("category":"logic","kind":"deterministic","side":"pure",)"
            R"("inputs":[{"name":"x","type":"int"}],"outputs":null,"refs":[],)"
            R"("cost":{"model":"fixed","fixed":{"amount":3}},"metadata":{"k":[1,2.5]},)"
            R"("tests":[{"name":"t","in":{"x":1},"expect":null}],)"
            R"("capabilities":[{"effect":"fs.read"}]}]})");
}

TEST(ModelTest, ReadingMatchesNamesWithoutCaseAndRefusesWhatDoesNotFit) {
  auto folded = parseBlockGraph(R"({"ID":"g","Root":"r","BLOCKS":[{"Side":"pure","x":1}]})");
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(folded->ID, "g");
  EXPECT_EQ(folded->Root, "r");
  EXPECT_EQ(folded->Blocks->at(0).Side, "pure");
  // Simple case folding: U+017F folds to "s", U+212A (KELVIN SIGN) to "k".
  auto unicode =
      parseBlockGraph("{\"id\":\"g\",\"root\":\"r\",\"blocks\":[{\"\u017fide\":\"effect\"}]}");
  ASSERT_TRUE(unicode) << unicode.error().message();
  EXPECT_EQ(unicode->Blocks->at(0).Side, "effect");

  auto null = parseBlockGraph("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->Blocks.has_value());

  struct Case {
    std::string text;
    Members members;
    std::string error;
  };
  for (
      const Case& c : {
          Case{R"({"blocks":[{"id":"a","x":1}]})", Members::kStrict,
               R"(json: unknown field "blocks[0].x")"},
          Case{R"({"blocks":[{"inputs":[{"name":"a","fields":[{"kind":1}]}]}]})", Members::kStrict,
               R"(json: unknown field "blocks[0].inputs[0].fields[0].kind")"},
          Case{R"({"blocks":[{"id":1}]})", Members::kLenient,
               R"(json: cannot unmarshal number into field "blocks[0].id" of type string)"},
          Case{
              R"({"blocks":[{"cost":{"fixed":{"amount":"3"}}}]})", Members::kLenient,
              R"(json: cannot unmarshal string into field "blocks[0].cost.fixed.amount" of type float64)"},
          Case{
              R"({"blocks":[{"tests":[{"in":[]}]}]})", Members::kLenient,
              R"(json: cannot unmarshal array into field "blocks[0].tests[0].in" of type map[string]any)"},
          Case{R"({"blocks":{}})", Members::kLenient,
               R"(json: cannot unmarshal object into field "blocks" of type []BlockDef)"},
          Case{R"([])", Members::kLenient,
               "json: cannot unmarshal array into value of type object"},
      }) {
    auto g = parseBlockGraph(c.text, c.members);
    ASSERT_FALSE(g) << c.text;
    EXPECT_EQ(g.error().message(), c.error) << c.text;
    EXPECT_TRUE(g.error().is(base::json::kInvalid));
  }
  // Members inside free values are never refused.
  EXPECT_TRUE(
      parseBlockGraph(R"({"blocks":[{"metadata":{"anything":{"at":"all"}}}]})", Members::kStrict));
}

}  // namespace
}  // namespace core::model
