#include "runner/internal/flowfile/laws.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace runner::flowfile {
namespace {

using Texts = std::vector<std::string>;

// A pair of the blocks `blocks` (JSON list items) and the run file `run` (JSON object).
Pair pairOf(const std::string& blocks, const std::string& run) {
  std::string json =
      R"({"name":"f","flow":{"name":"f","blocks":[)" + blocks + R"(]},"run":)" + run + "}";
  auto v = base::json::parse(json);
  EXPECT_TRUE(v) << json;
  auto p = pairFromJSON(*v);
  EXPECT_TRUE(p) << json << ": " << p.error().message();
  return p ? *p : Pair{};
}

const std::string kPure = R"({"name":"a","kind":"deterministic","blade":"pure"})";
const std::string kEffect =
    R"({"name":"e","kind":"compute","blade":"effect","capabilities":["shell.exec"]})";
const std::string kLanes = R"("lanes":{"lanes":[{"id":"shell.local","effects":["shell.exec"]},)"
                           R"({"id":"navigate","effects":["ui.guide"]}]})";

std::string run(const std::string& bodies) {
  return "{" + kLanes + R"(,"bodies":{)" + bodies + "}}";
}

TEST(RunFileLaws, EveryViolationInOrder) {
  struct Case {
    std::string name;
    Pair pair;
    Texts want;
  };
  const Case cases[] = {
      {"lawful",
       pairOf(kPure + "," + kEffect, run(R"("e":{"lane":"shell.local","run":"ls"})")),
       {}},
      {"unknown bodies in byte order",
       pairOf(kPure, run(R"("zeta":{"lane":"shell.local"},"alpha":{"lane":"shell.local"})")),
       {"alpha: body has no step in the contract", "zeta: body has no step in the contract"}},
      {"blank run on an offered shell lane",
       pairOf(kEffect, run(R"("e":{"lane":"shell.local","run":"   "})")),
       {R"(e: lane "shell.local" needs a command in run)"}},
      {"blank run on a shell lane the table lacks",
       pairOf(kEffect, R"({"bodies":{"e":{"lane":"shell.local","run":" "}}})"),
       {R"(e: lane "shell.local" is not in the lane table)",
        R"(e: lane "shell.local" needs a command in run)"}},
      {"six guide lines",
       pairOf(kPure, run(R"("a":{"lane":"navigate","say":"","until":"Click","run":"ls",)"
                         R"("cwd":"/tmp","agent":"bot","ask":"why"})")),
       {R"(a: lane "navigate" needs something to say)", R"(a: until is "Click" (ack, click))",
        R"(a: lane "navigate" takes no run: a guide shows a place, it does not execute)",
        R"(a: lane "navigate" takes no cwd: a guide shows a place, it does not execute)",
        R"(a: lane "navigate" takes no agent: a guide leads a person, not an agent)",
        R"(a: lane "navigate" takes no ask: a guide speaks in say)"}},
      {"click with spaces and no at",
       pairOf(kPure, run(R"("a":{"lane":"navigate","say":"here","until":" click "})")),
       {"a: until is click, but at names nothing to click"}},
      {"guide until ack, go free",
       pairOf(kPure, run(R"("a":{"lane":"navigate","say":"here","until":"ack","go":"/x"})")),
       {}},
      {"when is OK",
       pairOf(kPure, run(R"("a":{"lane":"shell.local","run":"ls","when":{"step":"a","is":"OK"}})")),
       {R"(a: when is "OK" (ok, failed))"}},
      {"when names a missing step and a bad verdict",
       pairOf(kPure, run(R"("a":{"lane":"shell.local","run":"ls","when":{"step":"b","is":""}})")),
       {R"(a: when names step "b", which is not in the flow)", R"(a: when is "" (ok, failed))"}},
      {"effect steps without bodies last, in block order",
       pairOf(R"({"name":"z","kind":"compute","blade":"effect","capabilities":["shell.exec"]},)" +
                  kEffect + "," + kPure,
              run(R"("a":{"lane":"gone"})")),
       {R"(a: lane "gone" is not in the lane table)", "z: effect step has no body in the run file",
        "e: effect step has no body in the run file"}},
      {"contract and lane table laws first",
       pairOf(R"({"name":"a","kind":"magic","blade":"pure"})",
              R"({"lanes":{"prefer":"fast","lanes":[{"id":"x","effects":["a.b"]}]},"bodies":{}})"),
       {R"(blocks[0] a: unknown kind "magic")",
        R"(lane table: unknown prefer "fast" (local, order))"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.pair), c.want) << c.name;
}

TEST(RunFileLaws, LaneFamily) {
  EXPECT_EQ(laneFamily("shell.local"), "shell");
  EXPECT_EQ(laneFamily("navigate"), "navigate");
  EXPECT_EQ(laneFamily("a.b.c"), "a");
  EXPECT_EQ(laneFamily(".x"), "");
  EXPECT_EQ(laneFamily(""), "");
}

}  // namespace
}  // namespace runner::flowfile
