#include "core/run/run.h"

#include <gtest/gtest.h>

namespace core::run {
namespace {

struct Case {
  std::string name;
  std::string flow;    // JSON contract
  std::string values;  // the result's JSON on success or the partial result on error
  std::string error;   // empty: success
};

// Each builtin, and the executor's own errors, over real plans.
TEST(ExecuteTest, Builtins) {
  const std::vector<Case> cases = {
      {"gated first step",
       R"({"name":"f","blocks":[{"name":"e","kind":"compute","blade":"effect"},
           {"name":"p","kind":"deterministic","blade":"pure"}]})",
       R"({"flow":"f","values":{},"gated":"e"})", ""},
      {"const drops undeclared, misses declared",
       R"({"name":"f","blocks":[{"name":"c","kind":"deterministic","blade":"pure",
           "out":[{"name":"a","type":"number"},{"name":"b","type":"number"}],
           "body":{"builtin":"const","args":{"value":{"a":1,"x":2}}}}]})",
       R"({"flow":"f","values":{}})", "c: body produced no value for declared output \"b\""},
      {"const keeps declared only",
       R"({"name":"f","blocks":[{"name":"c","kind":"deterministic","blade":"pure",
           "out":[{"name":"a","type":"number"}],
           "body":{"builtin":"const","args":{"value":{"a":1,"x":2}}}}]})",
       R"({"flow":"f","values":{"c":{"a":1}}})", ""},
      {"no body, no outputs",
       R"({"name":"f","blocks":[{"name":"n","kind":"deterministic","blade":"pure"}]})",
       R"({"flow":"f","values":{"n":{}}})", ""},
      {"filter by text form",
       R"({"name":"f","blocks":[{"name":"src","kind":"deterministic","blade":"pure",
           "out":[{"name":"items","type":"list"}],
           "body":{"builtin":"const","args":{"value":{"items":[{"k":2},{"k":"2"},{"k":3},{}]}}}},
           {"name":"keep","kind":"deterministic","blade":"pure",
           "in":[{"name":"items","type":"list","required":true}],"out":[{"name":"kept","type":"list"}],
           "body":{"builtin":"filter","args":{"list":"items","field":"k","equals":2}}}]})",
       R"({"flow":"f","values":{"keep":{"kept":[{"k":2},{"k":"2"}]},"src":{"items":[{"k":2},{"k":"2"},{"k":3},{}]}}})",
       ""},
      {"filter null matches a missing field",
       R"({"name":"f","blocks":[{"name":"src","kind":"deterministic","blade":"pure",
           "out":[{"name":"items","type":"list"}],
           "body":{"builtin":"const","args":{"value":{"items":[{"k":null},{"k":1},{}]}}}},
           {"name":"keep","kind":"deterministic","blade":"pure",
           "in":[{"name":"items","type":"list","required":true}],"out":[{"name":"kept","type":"list"}],
           "body":{"builtin":"filter","args":{"list":"items","field":"k","equals":null}}}]})",
       R"({"flow":"f","values":{"keep":{"kept":[{"k":null},{}]},"src":{"items":[{"k":null},{"k":1},{}]}}})",
       ""},
      {"template",
       R"({"name":"f","blocks":[{"name":"src","kind":"deterministic","blade":"pure",
           "out":[{"name":"name","type":"text"}],"body":{"builtin":"const","args":{"value":{"name":"Ada"}}}},
           {"name":"hi","kind":"deterministic","blade":"pure","in":[{"name":"name","type":"text"}],
           "out":[{"name":"msg","type":"string"}],
           "body":{"builtin":"template","args":{"template":"Hi {name}! { name } {a-b}"}}}]})",
       R"({"flow":"f","values":{"hi":{"msg":"Hi Ada! { name } {a-b}"},"src":{"name":"Ada"}}})", ""},
      {"template number",
       R"({"name":"f","blocks":[{"name":"src","kind":"deterministic","blade":"pure",
           "out":[{"name":"name","type":"n"}],"body":{"builtin":"const","args":{"value":{"name":1000000}}}},
           {"name":"hi","kind":"deterministic","blade":"pure","in":[{"name":"name","type":"n"}],
           "out":[{"name":"msg","type":"string"}],
           "body":{"builtin":"template","args":{"template":"Hi {name}!"}}}]})",
       R"({"flow":"f","values":{"hi":{"msg":"Hi 1e+06!"},"src":{"name":1000000}}})", ""},
      {"template unfilled",
       R"({"name":"f","blocks":[{"name":"hi","kind":"deterministic","blade":"pure",
           "out":[{"name":"msg","type":"string"}],
           "body":{"builtin":"template","args":{"template":"Hi {name} {other}!"}}}]})",
       R"({"flow":"f","values":{}})", "hi: template: unfilled placeholder {name}"},
      {"transform not an object",
       R"({"name":"f","blocks":[{"name":"t","kind":"deterministic","blade":"pure",
           "body":{"builtin":"transform","args":{"map":[1]}}}]})",
       R"({"flow":"f","values":{}})", "t: transform: args.map must be an object {output: input}"},
      {"transform entry not text",
       R"({"name":"f","blocks":[{"name":"t","kind":"deterministic","blade":"pure",
           "body":{"builtin":"transform","args":{"map":{"o":1}}}}]})",
       R"({"flow":"f","values":{}})", "t: transform: map.o must name an input"},
      {"transform unwired",
       R"({"name":"f","blocks":[{"name":"t","kind":"deterministic","blade":"pure",
           "body":{"builtin":"transform","args":{"map":{"o":"i"}}}}]})",
       R"({"flow":"f","values":{}})", "t: transform: input \"i\" not wired"},
      {"path through a non-record",
       R"({"name":"f","blocks":[{"name":"src","kind":"deterministic","blade":"pure",
           "out":[{"name":"user","type":"U","fields":[{"name":"id","type":"I"}]}],
           "body":{"builtin":"const","args":{"value":{"user":"plain"}}}},
           {"name":"use","kind":"deterministic","blade":"pure","in":[{"name":"id","type":"I"}]}]})",
       R"({"flow":"f","values":{"src":{"user":"plain"}}})",
       "use.id: path user.id: \"id\" is not a record"},
  };
  for (const auto& c : cases) {
    auto flow = schema::Parse(c.flow);
    ASSERT_TRUE(flow) << c.name << ": " << flow.error().message();
    plan::Built built = plan::Build(flow->Name, model::orEmpty(flow->Blocks));
    ASSERT_FALSE(built.error) << c.name << ": " << built.error->message();
    Ran ran = Execute(*flow, built.plan);
    EXPECT_EQ(ran.error ? ran.error->message() : "", c.error) << c.name;
    EXPECT_EQ(base::json::encodeLineLiteral(toJSON(ran.result)), c.values + "\n") << c.name;
  }
}

std::string moduleFlow(std::string inner,
                       std::string outputs = R"([{"name":"out","type":"string"}])") {
  return R"({"name":"f","blocks":[{"name":"m","kind":"deterministic","blade":"pure",
      "in":[{"name":"who","type":"text"}],"out":)" +
         outputs + R"(,"body":{"builtin":"module","args":{"flow":{"name":"inner","blocks":)" +
         inner + "}}}}]}";
}

TEST(ExecuteTest, Modules) {
  const std::string greet =
      R"({"name":"g","kind":"deterministic","blade":"pure","in":[{"name":"who","type":"text"}],
         "out":[{"name":"out","type":"string"}],
         "body":{"builtin":"template","args":{"template":"Hi {who}"}}})";
  const std::string greet2 =
      R"({"name":"g2","kind":"deterministic","blade":"pure","in":[{"name":"who","type":"text"}],
         "out":[{"name":"out","type":"string"}],
         "body":{"builtin":"template","args":{"template":"Yo {who}"}}})";
  const std::string effect = R"({"name":"fx","kind":"compute","blade":"effect"})";
  const std::vector<Case> cases = {
      {"an unwired input arrives as null", moduleFlow("[" + greet + "]"),
       R"({"flow":"f","values":{"m":{"out":"Hi <nil>"}}})", ""},
      {"ambiguous output", moduleFlow("[" + greet + "," + greet2 + "]"),
       R"({"flow":"f","values":{}})",
       "m: module m: output \"out\" is ambiguous — two inner blocks produce it"},
      {"no output", moduleFlow("[]"), R"({"flow":"f","values":{}})",
       "m: module m: no inner block produces output \"out\""},
      {"inner effect", moduleFlow("[" + effect + "]"), R"({"flow":"f","values":{}})",
       "m: module m: inner block \"fx\" is an effect — a module is pure"},
  };
  for (const auto& c : cases) {
    auto flow = schema::Parse(c.flow);
    ASSERT_TRUE(flow) << c.name << ": " << flow.error().message();
    plan::Built built = plan::Build(flow->Name, model::orEmpty(flow->Blocks));
    ASSERT_FALSE(built.error) << c.name;
    Ran ran = Execute(*flow, built.plan);
    EXPECT_EQ(ran.error ? ran.error->message() : "", c.error) << c.name;
    EXPECT_EQ(base::json::encodeLineLiteral(toJSON(ran.result)), c.values + "\n") << c.name;
  }
}

TEST(ExecuteTest, StepWithoutBlock) {
  schema::Flow flow;
  flow.Name = "f";
  flow.Blocks.emplace();
  plan::Plan p;
  plan::Step step;
  step.Block = "ghost";
  step.Blade = "pure";
  p.Steps = std::vector<plan::Step>{step};
  Ran ran = Execute(flow, p);
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error->message(), "ghost: plan step has no block in the flow");
}

TEST(PullTest, Errors) {
  std::map<std::string, port::Values> values;
  values["p"]["user"] = base::json::Value::parse(R"({"id":1})");
  auto missing = pull(values, resolve::Match{"i", "q", {"x"}, "T"});
  EXPECT_EQ(missing.error().message(), "producer q has no values yet");
  auto noOutput = pull(values, resolve::Match{"i", "p", {"x"}, "T"});
  EXPECT_EQ(noOutput.error().message(), "producer p emitted no output \"x\"");
  auto noField = pull(values, resolve::Match{"i", "p", {"user", "name"}, "T"});
  EXPECT_EQ(noField.error().message(), "path user.name: field \"name\" missing");
  auto ok = pull(values, resolve::Match{"i", "p", {"user", "id"}, "T"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1);
}

}  // namespace
}  // namespace core::run
