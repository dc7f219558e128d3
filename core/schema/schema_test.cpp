#include "core/schema/schema.h"

#include <gtest/gtest.h>

#include <string>

namespace core::schema {
namespace {

using base::json::Value;

TEST(SchemaParse, ReadsStrictlyAtAnyDepth) {
  struct Case {
    std::string text;
    std::string error;  // empty: it parses
  };
  for (
      const Case& c : {
          Case{R"({"name":"f","blocks":[{"name":"a","x":1}]})",
               R"(flow does not parse: json: unknown field "blocks[0].x")"},
          Case{R"({"blocks":[{"in":[{"name":"p","type":"t","color":"red"}]}]})",
               R"(flow does not parse: json: unknown field "blocks[0].in[0].color")"},
          Case{R"({"blocks":[{"cost":{"model":"free","price":1}}]})",
               R"(flow does not parse: json: unknown field "blocks[0].cost.price")"},
          Case{R"({"blocks":[{"cost":{"model":"fixed","fixed":{"amount":1,"x":2}}}]})",
               R"(flow does not parse: json: unknown field "blocks[0].cost.fixed.x")"},
          Case{R"({"blocks":[{"body":{"builtin":"const","argz":{}}}]})",
               R"(flow does not parse: json: unknown field "blocks[0].body.argz")"},
          Case{R"({"blocks":[{"tests":[{"name":"t","out":{}}]}]})",
               R"(flow does not parse: json: unknown field "blocks[0].tests[0].out")"},
          Case{R"({"nam":"f"})", R"(flow does not parse: json: unknown field "nam")"},
          Case{R"({"name":"f"} {"name":"g"})",
               "flow does not parse: trailing content after the document"},
          Case{R"({"name":"f"} x)", "flow does not parse: trailing content after the document"},
          Case{R"({"name":"f"}]})", "flow does not parse: trailing content after the document"},
          Case{"{\"name\":\"f\"} \n\t\r\n", ""},
          Case{"null", ""},
          Case{"", "flow does not parse: unexpected end of JSON input"},
          Case{R"({"NAME":"f","Blocks":[{"BLADE":"pure","In":[{"Name":"p","TYPE":"t"}]}]})", ""},
          Case{R"({"blocks":[{"body":{"builtin":"const","args":{"value":{"Any":{"x":1}}}}}]})", ""},
          Case{
              R"({"name":1})",
              R"(flow does not parse: json: cannot unmarshal number into field "name" of type string)"},
          Case{R"(["a"])",
               "flow does not parse: json: cannot unmarshal array into value of type object"},
      }) {
    auto f = Parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(f) << c.text << ": " << f.error().message();
    } else {
      ASSERT_FALSE(f) << c.text;
      EXPECT_EQ(f.error().message(), c.error) << c.text;
    }
  }
}

TEST(SchemaParse, NullAndFoldedNamesReadAsWritten) {
  auto empty = Parse("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Name, "");
  EXPECT_FALSE(empty->Blocks.has_value());
  EXPECT_EQ(base::json::encode(toJSON(*empty)), R"({"name":"","blocks":null})");

  auto f = Parse(R"({"NAME":"f","Blocks":[{"name":"a","kind":"deterministic","BLADE":"pure",)"
                 R"("capabilities":["x.y"],"cost":{"model":"free"},)"
                 R"("body":{"builtin":"const","args":{"value":{"b":1,"a":2}}},)"
                 R"("tests":[{"name":"t","in":{},"expect":null}]}]})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Name, "f");
  ASSERT_EQ(f->Blocks->size(), 1u);
  const Block& b = f->Blocks->front();
  EXPECT_EQ(b.Blade, "pure");
  ASSERT_TRUE(b.Tests[0].In.has_value());
  EXPECT_FALSE(b.Tests[0].Expect.has_value());
  EXPECT_EQ(base::json::encode(toJSON(*f)),
            R"({"name":"f","blocks":[{"name":"a","kind":"deterministic","blade":"pure",)"
            R"("capabilities":["x.y"],"cost":{"model":"free"},)"
            R"("body":{"builtin":"const","args":{"value":{"a":2,"b":1}}},)"
            R"("tests":[{"name":"t","in":{},"expect":null}]}]})");
}

TEST(SchemaYAML, NormalisesTheFirstDocument) {
  struct Case {
    std::string yaml;
    std::string json;   // when it normalises
    std::string error;  // otherwise
  };
  for (const Case& c : {
           Case{"1: one\ntrue: yes\nname: x\n", R"({"1":"one","name":"x","true":"yes"})", ""},
           Case{"name: a\n---\nname: b\n", R"({"name":"a"})", ""},
           Case{"", "null", ""},
           Case{"# only a comment\n", "null", ""},
           Case{"a: 1\na: 2\n", "", R"(yaml: line 2: mapping key "a" already defined at line 1)"},
           Case{"q: \"true\"\np: true\n", R"({"p":true,"q":"true"})", ""},
           Case{"z: 1\nm: [b, {y: 2, x: 1.5}]\na: null\n",
                R"({"a":null,"m":["b",{"x":1.5,"y":2}],"z":1})", ""},
           Case{"d: 2001-12-14\n", "",
                "does not normalise: YAML timestamp scalars are not part of flow v0 — quote the "
                "string"},
           Case{"list: [2001-12-14t21:59:43.10-05:00]\n", "",
                "does not normalise: YAML timestamp scalars are not part of flow v0 — quote the "
                "string"},
           Case{"d: 2001-12-14 21:59:43.10 -5\n", "",
                "does not normalise: YAML timestamp scalars are not part of flow v0 — quote the "
                "string"},
           Case{"d: !!timestamp x\n", "",
                "does not normalise: YAML timestamp scalars are not part of flow v0 — quote the "
                "string"},
           Case{"d: \"2001-12-14\"\ne: '2001-12-14'\nf: 2001-12-14x\ng: 2001-1-2\n",
                R"({"d":"2001-12-14","e":"2001-12-14","f":"2001-12-14x","g":"2001-1-2"})", ""},
           Case{"n: .nan\n", "", "does not normalise: the number .nan has no JSON form"},
           Case{"a: [1\n", "", "yaml: line 2: end of sequence flow not found"},
       }) {
    auto j = NormaliseYAML(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(j) << c.yaml << ": " << j.error().message();
      EXPECT_EQ(*j, c.json) << c.yaml;
    } else {
      ASSERT_FALSE(j) << c.yaml;
      EXPECT_EQ(j.error().message(), c.error) << c.yaml;
    }
  }
}

TEST(SchemaYAML, ParseFileChoosesByName) {
  const std::string yaml = "name: y\nblocks:\n  - name: a\n";
  const std::string json = R"({"name":"j"})";
  for (const char* name : {"x.flow.yaml", "x.yml", "a/b.yaml"}) {
    auto f = ParseFile(name, yaml);
    ASSERT_TRUE(f) << name << ": " << f.error().message();
    EXPECT_EQ(f->Name, "y");
  }
  for (const char* name : {"x.json", "x.YAML", "x.YML", "x.yaml.bak", "flow"}) {
    auto f = ParseFile(name, json);
    ASSERT_TRUE(f) << name << ": " << f.error().message();
    EXPECT_EQ(f->Name, "j");
    EXPECT_FALSE(ParseFile(name, yaml)) << name;
  }
  EXPECT_TRUE(IsYAML(".yml"));
  EXPECT_FALSE(IsYAML("yaml"));

  auto stamp = ParseFile("f.flow.yaml", "name: f\nwhen: 2024-01-02\n");
  ASSERT_FALSE(stamp);
  EXPECT_EQ(stamp.error().message(),
            "flow does not parse: does not normalise: YAML timestamp scalars are not part of flow "
            "v0 — quote the string");
  auto stray = ParseFile("f.yaml", "name: f\nblocks:\n  - name: a\n    colour: red\n");
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().message(),
            R"(flow does not parse: json: unknown field "blocks[0].colour")");
  auto empty = ParseFile("f.yaml", "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Blocks.has_value());
}

TEST(SchemaSubFlow, ReadsTheModuleFlowStrictly) {
  auto none = SubFlow(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "module: body.args.flow is required");
  const Value null;
  EXPECT_EQ(SubFlow(&null).error().message(), "module: body.args.flow is required");

  const Value flow = Value::parse(R"({"name":"inner","blocks":[{"name":"a","blade":"pure"}]})");
  auto sub = SubFlow(&flow);
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->Name, "inner");
  EXPECT_EQ(sub->Blocks->at(0).Blade, "pure");

  const Value stray = Value::parse(R"({"name":"inner","extra":1})");
  EXPECT_EQ(SubFlow(&stray).error().message(),
            R"(flow does not parse: json: unknown field "extra")");
}

TEST(SchemaBlockDef, ConvertsMemberByMember) {
  auto f = Parse(
      R"({"name":"f","blocks":[)"
      R"({"name":"bare","kind":"teleport","blade":"effect"},)"
      R"({"name":"full","kind":"integration","blade":"effect",)"
      R"("in":[{"name":"q","type":"text","required":true}],"out":[{"name":"r","type":"rec",)"
      R"("fields":[{"name":"x","type":"int"}]}],"capabilities":["llm.infer","entropy.random"],)"
      R"("cost":{"model":"metered","metered":{"unit":"request","unitPrice":0.25}},)"
      R"("tests":[{"name":"t","in":{"q":"a"}}]}]})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(base::json::encode(model::toJSON(BlockDef(f->Blocks->at(0)))),
            R"({"id":"bare","name":"bare","version":"0.0.0","category":"","kind":"teleport",)"
            R"("side":"effect","inputs":[],"outputs":[],"refs":[],"cost":{"model":"free"}})");
  EXPECT_EQ(base::json::encode(model::toJSON(BlockDef(f->Blocks->at(1)))),
            R"({"id":"full","name":"full","version":"0.0.0","category":"resource",)"
            R"("kind":"integration","side":"effect",)"
            R"("inputs":[{"name":"q","type":"text","required":true}],)"
            R"("outputs":[{"name":"r","type":"rec","fields":[{"name":"x","type":"int"}]}],)"
            R"("refs":[],"cost":{"model":"metered","metered":{"unit":"request","unitPrice":0.25}},)"
            R"("tests":[{"name":"t","in":{"q":"a"},"expect":null}],)"
            R"("capabilities":[{"effect":"llm.infer"},{"effect":"entropy.random"}]})");
}

}  // namespace
}  // namespace core::schema
