#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runner/internal/executor/claude.h"
#include "runner/internal/executor/executor.h"

namespace runner::executor {
namespace {

constexpr const char* kHead = "You are a Vemora runner executing ONE block task.\n\n";
constexpr const char* kTail =
    "Reply with ONLY a JSON object of the expected output keys and their produced values. No "
    "prose, no code fences.";
constexpr const char* kEffect =
    "This is an EFFECT block: prepare the effect and describe the proposed result, but DO NOT "
    "COMMIT any irreversible external action \xE2\x80\x94 a human approves it via the review gate "
    "first.\n\n";

Payload payload(const char* json) { return *base::json::parse(json); }

TEST(BuildPrompt, Parts) {
  struct Case {
    const char* name;
    const char* payload;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "{}", std::string(kHead) + kTail},
      {"instruction only", R"({"instruction":"Write the notes."})",
       std::string(kHead) + "Write the notes.\n\n" + kTail},
      {"empty instruction", R"({"instruction":""})", std::string(kHead) + kTail},
      {"instruction not a string", R"({"instruction":42})", std::string(kHead) + kTail},
      {"null inputs", R"({"inputs":null})",
       std::string(kHead) + "Inputs (JSON):\nnull\n\n" + kTail},
      {"inputs sorted and indented", R"({"inputs":{"b":[1,2],"a":{"y":"<&>","x":1.0}}})",
       std::string(kHead) +
           "Inputs (JSON):\n{\n  \"a\": {\n    \"x\": 1,\n    \"y\": \"\\u003c\\u0026\\u003e\"\n"
           "  },\n  \"b\": [\n    1,\n    2\n  ]\n}\n\n" +
           kTail},
      {"empty containers", R"({"inputs":{},"expectedOutputs":[]})",
       std::string(kHead) + "Inputs (JSON):\n{}\n\nExpected output keys:\n[]\n\n" + kTail},
      {"expected outputs", R"({"expectedOutputs":["summary","files"]})",
       std::string(kHead) + "Expected output keys:\n[\n  \"summary\",\n  \"files\"\n]\n\n" + kTail},
      {"approval", R"({"requiresApproval":true})", std::string(kHead) + kEffect + kTail},
      {"approval as a string", R"({"requiresApproval":"true"})", std::string(kHead) + kTail},
      {"approval false", R"({"requiresApproval":false})", std::string(kHead) + kTail},
      {"all in order, others ignored",
       R"({"requiresApproval":true,"expectedOutputs":["k"],"inputs":1,"instruction":"Go.","x":2})",
       std::string(kHead) + "Go.\n\nInputs (JSON):\n1\n\nExpected output keys:\n[\n  \"k\"\n]\n\n" +
           kEffect + kTail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildPrompt(payload(c.payload)), c.want) << c.name;
  }
}

TEST(IsBlank, UnicodeWhiteSpace) {
  EXPECT_TRUE(isBlank(" \n\xC2\x85\xE3\x80\x80"));
  EXPECT_FALSE(isBlank(" . "));
}

TEST(StripFences, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  plain  ", "plain"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}\n"},
      {"```\n{\"a\":1}```", "{\"a\":1}"},
      {"```", ""},
      {"```json", "```json"},
      {"```js\nx\n``` trailing", "x\n``` trailing"},
      {"Here:\n```json\n{}\n```", "Here:\n```json\n{}\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripFences(c.in), c.want) << c.in;
}

TEST(ShapeResult, Replies) {
  struct Case {
    const char* name;
    const char* output;
    const char* outputs;  // JSON, or nullptr for none
    const char* text;     // `output`, or nullptr for none
  };
  const Case cases[] = {
      {"object", "{\"b\":1,\"a\":[true]}\n", R"({"a":[true],"b":1})", nullptr},
      {"object in a json fence", "```json\n{\"k\": \"v\"}\n```\n", R"({"k":"v"})", nullptr},
      {"array", "[1, 2]", nullptr, "[1, 2]"},
      {"null", " null ", "null", nullptr},
      {"only a fence", "```", nullptr, ""},
      {"prose", "\nDone, all good.\n", nullptr, "Done, all good."},
      {"prose before a fence", "Sure:\n```json\n{}\n```", nullptr, "Sure:\n```json\n{}\n```"},
      {"two fenced blocks", "```\n{}\n```\n```\n{}\n```", nullptr, "{}\n```\n```\n{}"},
      {"trailing data", "{} {}", nullptr, "{} {}"},
  };
  for (const auto& c : cases) {
    ResultMap r = shapeResult(c.output);
    EXPECT_EQ(r["status"], "succeeded") << c.name;
    EXPECT_EQ(r["runner"], "claude-code") << c.name;
    EXPECT_EQ(r["logs"], c.output) << c.name;
    EXPECT_FALSE(r.contains("error")) << c.name;
    if (c.outputs) {
      ASSERT_TRUE(r.contains("outputs")) << c.name;
      EXPECT_EQ(base::json::encode(r["outputs"]), c.outputs) << c.name;
    } else {
      EXPECT_FALSE(r.contains("outputs")) << c.name;
    }
    if (c.text) {
      ASSERT_TRUE(r.contains("output")) << c.name;
      EXPECT_EQ(r["output"], c.text) << c.name;
    } else {
      EXPECT_FALSE(r.contains("output")) << c.name;
    }
  }
}

}  // namespace
}  // namespace runner::executor
