#include "runner/internal/lanes/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::lanes {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

Getenv fake(Env env, std::set<std::string>* asked = nullptr) {
  return [env = std::move(env), asked](std::string_view name) {
    if (asked != nullptr) asked->insert(std::string(name));
    auto it = env.find(name);
    return it != env.end() ? it->second : std::string();
  };
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DefaultConfig, MadeFromTheEnvironment) {
  struct Row {
    std::string id;
    std::vector<std::string> classes;
    bool egress;
    std::string where;
    std::string endpoint;
    std::string model;
    std::string apiKeyEnv;
  };
  const Row device{"on-device-model",
                   {"classify", "reasoning", "summarize"},
                   false,
                   "this machine",
                   "http://127.0.0.1:11434/v1",
                   "llama3.1",
                   ""};
  const Row shared{"shared-service",
                   {"classify", "reasoning", "summarize", "vision"},
                   true,
                   "a shared service",
                   "https://models.example/v1",
                   "unset",
                   "CLOUD_LLM_API_KEY"};
  auto with = [](Row r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    std::string name;
    Env env;
    std::vector<Row> want;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}},
      {"a blank local URL alone", {{"LOCAL_LLM_URL", " \t"}}, {}},
      {"only the cloud URL", {{"CLOUD_LLM_URL", "https://models.example/v1"}}, {shared}},
      {"a local model of one blank", {{"LOCAL_LLM_MODEL", " "}}, {device}},
      {"the local URL",
       {{"LOCAL_LLM_URL", " http://10.1.2.3:8080/v1 "}},
       {with(device, [](Row& r) { r.endpoint = "http://10.1.2.3:8080/v1"; })}},
      {"class lists with blanks, empty parts and a trailing comma",
       {{"LOCAL_LLM_MODEL", "qwen"}, {"LOCAL_LLM_CLASSES", " a , ,b ,"}},
       {with(device,
             [](Row& r) {
               r.model = "qwen";
               r.classes = {"a", "b"};
             })}},
      {"a class list of commas only",
       {{"LOCAL_LLM_MODEL", "m"}, {"LOCAL_LLM_CLASSES", ",,"}},
       {with(device,
             [](Row& r) {
               r.model = "m";
               r.classes = {};
             })}},
      {"both lanes, every cloud setting trimmed",
       {{"LOCAL_LLM_URL", "http://127.0.0.1:9/v1"},
        {"CLOUD_LLM_URL", " https://c.example "},
        {"CLOUD_LLM_CLASSES", "vision"},
        {"CLOUD_LLM_WHERE", " the team's server "},
        {"CLOUD_LLM_MODEL", " big "},
        {"CLOUD_LLM_KEY_ENV", " TEAM_KEY "}},
       {with(device, [](Row& r) { r.endpoint = "http://127.0.0.1:9/v1"; }), Row{"shared-service",
                                                                                {"vision"},
                                                                                true,
                                                                                "the team's server",
                                                                                "https://c.example",
                                                                                "big",
                                                                                "TEAM_KEY"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = DefaultConfig(fake(c.env));
    EXPECT_EQ(got.name, "");
    EXPECT_EQ(got.prefer, "");
    EXPECT_FALSE(got.denyEgress);
    EXPECT_EQ(got.Preference().Prefer, "local");
    ASSERT_EQ(got.lanes.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Lane& l = got.lanes[i];
      const Row& w = c.want[i];
      EXPECT_EQ(l.id, w.id);
      EXPECT_EQ(l.effects, std::vector<std::string>{"llm.infer"});
      EXPECT_EQ(l.classes, w.classes);
      EXPECT_EQ(l.egress, w.egress);
      EXPECT_EQ(l.where, w.where);
      EXPECT_EQ(l.driver, "openai-http");
      EXPECT_EQ(l.endpoint, w.endpoint);
      EXPECT_EQ(l.model, w.model);
      EXPECT_EQ(l.apiKeyEnv, w.apiKeyEnv);
      EXPECT_TRUE(l.command.empty());
      EXPECT_EQ(l.timeoutSeconds, 0);
      EXPECT_EQ(l.who, "");
    }
    EXPECT_EQ(Validate(got), std::vector<std::string>{});
  }
}

TEST(Load, BlankLanesFileTakesTheEnvironment) {
  auto c = Load(fake({{"LANES_FILE", "  \t"}, {"CLOUD_LLM_URL", "https://c.example"}}));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->lanes.size(), 1u);
  EXPECT_EQ(c->lanes[0].id, "shared-service");
}

TEST(Load, MissingFileFailsWithoutTheEnvironment) {
  testsupport::TempDir dir;
  std::set<std::string> asked;
  std::string path = dir / "lanes.json";
  auto c = Load(fake({{"LANES_FILE", path}, {"LOCAL_LLM_MODEL", "m"}}, &asked));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("lane config: "));
  EXPECT_NE(c.error().message().find(path), std::string::npos);
  EXPECT_TRUE(c.error().is(base::kNotExist));
  EXPECT_EQ(asked, std::set<std::string>{"LANES_FILE"});
}

TEST(Load, ReadsTheNamedFile) {
  testsupport::TempDir dir;
  std::string path = dir / "lanes.json";
  writeFile(path, R"({"name":"home","lanes":[{"id":"cmd","effects":["code.run"],)"
                  R"("driver":"command","command":["./run","--fast"],"timeoutSeconds":30}]})"
                  "\n");
  auto c = Load(fake({{"LANES_FILE", " " + path + " "}, {"LOCAL_LLM_MODEL", "m"}}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->name, "home");
  ASSERT_EQ(c->lanes.size(), 1u);
  EXPECT_EQ(c->lanes[0].command, (std::vector<std::string>{"./run", "--fast"}));
  EXPECT_EQ(c->lanes[0].timeoutSeconds, 30);

  writeFile(path, "{} x");
  auto bad = Load(fake({{"LANES_FILE", path}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "lane config does not parse: trailing content after the document");

  // Without a getenv nothing is set, whatever the process environment holds.
  testsupport::ScopedEnv env;
  env.set("LANES_FILE", path).set("CLOUD_LLM_URL", "h");
  writeFile(path, R"({"prefer":"order"})");
  auto none = Load();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->prefer, "");
  EXPECT_TRUE(none->lanes.empty());
  EXPECT_TRUE(DefaultConfig().lanes.empty());
}

TEST(ParseConfig, Strict) {
  struct Case {
    std::string json;
    std::string want;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {"null", ""},
      {"{\"lanes\":[{\"id\":\"a\",\"timeoutSeconds\":2.0}]}\r\n \t", ""},
      {R"({"Lanes":[{"ApiKeyEnv":"K"}]})", ""},
      {R"({"lanes":[{"id":"a","timeout":5}]})",
       R"(lane config does not parse: json: unknown field "lanes[0].timeout")"},
      {R"({"lanes":[{"id":"a","timeoutSeconds":1.5}]})",
       R"(lane config does not parse: json: cannot unmarshal number 1.5 into field "lanes[0].timeoutSeconds" of type int64)"},
      {R"({"lanes":[{"timeoutSeconds":"30"}]})",
       R"(lane config does not parse: json: cannot unmarshal string into field "lanes[0].timeoutSeconds" of type int64)"},
      {R"({"lanes":[{"timeoutSeconds":9223372036854775808}]})",
       R"(lane config does not parse: json: cannot unmarshal number 9223372036854775808 into field "lanes[0].timeoutSeconds" of type int64)"},
      {R"({"lanes":[{"command":"run"}]})",
       R"(lane config does not parse: json: cannot unmarshal string into field "lanes[0].command" of type []string)"},
      {R"({"owner":"me"})", R"(lane config does not parse: json: unknown field "owner")"},
      {"{}\n{}", "lane config does not parse: trailing content after the document"},
      {"{}}", "lane config does not parse: trailing content after the document"},
      {"{} ]", "lane config does not parse: trailing content after the document"},
      {"{\"lanes\":[", "lane config does not parse: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ParseConfig(c.json);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  auto cased = ParseConfig(R"({"Lanes":[{"ApiKeyEnv":"K","timeoutSeconds":-3}]})");
  ASSERT_TRUE(cased);
  ASSERT_EQ(cased->lanes.size(), 1u);
  EXPECT_EQ(cased->lanes[0].apiKeyEnv, "K");
  EXPECT_EQ(cased->lanes[0].timeoutSeconds, -3);
  auto none = ParseConfig(R"({"name":"n"})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->lanes.empty());
}

TEST(Validate, RegistryLawsThenDriverLaws) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a human row breaking three laws, leaving without where",
       R"({"lanes":[{"id":"gate","effects":["llm.infer"],"driver":"human","who":"  ",)"
       R"("egress":true}]})",
       {"lanes[0] gate: driver human needs who it is (shown by the approval queue)",
        "lanes[0] gate: driver human must declare the classes it covers — a person covering "
        "nothing unblocks nothing",
        "lanes[0] gate: driver human must cover human.approval — a person is a gate, not a "
        "substitute for a model",
        "lanes[0] gate: a lane that leaves this machine must name where it goes"}},
      {"a lawful human row",
       R"({"lanes":[{"id":"gate","effects":["human.approval"],"classes":["review"],)"
       R"("driver":"human","who":"Ana"}]})",
       {}},
      {"openai-http without endpoint and model",
       R"({"lanes":[{"id":"m","effects":["llm.infer"],"driver":"openai-http","model":" "}]})",
       {"lanes[0] m: driver openai-http needs an endpoint",
        "lanes[0] m: driver openai-http needs a model id (the ANSWER to the block's class)"}},
      {"a capitalised driver",
       R"({"lanes":[{"id":"c","effects":["code.run"],"driver":"Command","command":["x"]}]})",
       {"lanes[0] c: unknown driver Command"}},
      {"no driver, no command",
       R"({"lanes":[{"id":"a","effects":["e"]},{"id":"b","effects":["e"],"driver":"command"}]})",
       {"lanes[0] a: driver is required (openai-http, command, human)",
        "lanes[1] b: driver command needs a command"}},
      {"registry laws first, the id as written in the label",
       R"({"prefer":"fast","lanes":[{"id":" x","effects":["e"],"driver":"command",)"
       R"("command":["y"],"egress":true,"where":" "},{"id":" x","driver":"command",)"
       R"("command":["y"]}]})",
       {R"(unknown prefer "fast" (local, order))", R"(lanes[1]: duplicate lane id " x")",
        "lanes[1]: a lane must cover at least one abstract effect",
        "lanes[0]  x: a lane that leaves this machine must name where it goes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.json);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(Validate(*cfg), c.want);
  }
}

TEST(Config, OffersAndPreference) {
  auto cfg = ParseConfig(
      R"({"prefer":"order","denyEgress":true,"lanes":[{"id":"a","effects":["llm.infer"],)"
      R"("classes":["x"],"egress":true,"where":"there","driver":"openai-http","endpoint":"e",)"
      R"("model":"m"},{"id":"b","effects":["human.approval"],"driver":"human"}]})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const Config& held = *cfg;
  auto offers = held.Offers();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(base::json::encode(core::lane::toJSON(offers[0])),
            R"({"id":"a","effects":["llm.infer"],"classes":["x"],"egress":true,"where":"there"})");
  EXPECT_EQ(base::json::encode(core::lane::toJSON(offers[1])),
            R"({"id":"b","effects":["human.approval"]})");
  offers[0].Effects.push_back("changed");
  EXPECT_EQ(cfg->lanes[0].effects, std::vector<std::string>{"llm.infer"});
  auto pref = Config(held).Preference();
  EXPECT_EQ(pref.Prefer, "order");
  EXPECT_TRUE(pref.DenyEgress);
}

}  // namespace
}  // namespace runner::lanes
