#include "runner/internal/rag/rag.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "runner/internal/llm/client.h"
#include "tests/support/control/control.h"

namespace runner::rag {
namespace {

using Queries = std::vector<std::string>;

Chunk chunk(std::string key, std::string ref, std::string title = "") {
  return Chunk{key, "files", title.empty() ? ref : title, ref, "text of " + key, 0};
}

// Answers each query from a table (by exact query), scoring by position; unknown queries find
// nothing, and queries named in `failing` fail.
class ScriptedRetriever final : public Retriever {
 public:
  std::map<std::string, std::vector<Chunk>> table;
  std::set<std::string> failing;
  mutable std::vector<std::pair<std::string, int>> asked;

  base::Result<std::vector<Chunk>> Retrieve(const base::Context&, std::string_view query,
                                            int k) const override {
    asked.emplace_back(std::string(query), k);
    if (failing.contains(std::string(query))) return base::fail(base::Error("down"));
    std::vector<Chunk> out;
    if (auto it = table.find(std::string(query)); it != table.end()) {
      for (size_t i = 0; i < it->second.size() && static_cast<int>(i) < k; ++i) {
        Chunk c = it->second[i];
        c.Score = 1.0 / static_cast<double>(i + 1);
        out.push_back(c);
      }
    }
    return out;
  }
};

class ScriptedPlanner final : public Planner {
 public:
  std::deque<base::Result<Queries>> replies;
  mutable std::vector<int> rounds;

  base::Result<Queries> Plan(const base::Context&, std::string_view, const std::vector<Chunk>&,
                             int round) const override {
    rounds.push_back(round);
    auto* self = const_cast<ScriptedPlanner*>(this);
    if (self->replies.empty()) return Queries{};
    auto r = self->replies.front();
    self->replies.pop_front();
    return r;
  }
  bool Ready() const override { return true; }
};

class ScriptedAnswerer final : public Answerer {
 public:
  mutable int calls = 0;
  mutable std::string memory;
  base::Result<std::string> Answer(const base::Context&, std::string_view,
                                   const std::vector<Chunk>&, std::string_view mem) const override {
    ++calls;
    memory = std::string(mem);
    return std::string("  the answer [a.ts]\n");
  }
  bool Ready() const override { return true; }
};

TEST(AskLoop, BlankQuestionDoesNotSearch) {
  auto r = std::make_shared<ScriptedRetriever>();
  Loop loop{r, nullptr, nullptr, [] { return std::string("mem"); }, {}};
  Result res = loop.Ask(base::Context::background(), "  \n ");
  EXPECT_TRUE(r->asked.empty());
  EXPECT_EQ(base::json::encode(res.toJSON()), R"({"question":"","chunks":null,"trace":null})");
}

TEST(AskLoop, WithoutModelFallbackThenTitles) {
  auto r = std::make_shared<ScriptedRetriever>();
  r->table["Why is the map slow"] = {chunk("k1", "a.ts", "mapBoard")};
  r->table["slow"] = {chunk("k2", "b.ts", "lodLayer"), chunk("k1", "a.ts", "mapBoard")};
  r->table["mapBoard"] = {chunk("k3", "c.ts", "frames")};
  Loop loop{r, nullptr, nullptr, [] { return std::string("- a fact"); }, {}};
  Result res = loop.Ask(base::Context::background(), " Why is the map slow ");
  ASSERT_TRUE(res.Trace);
  ASSERT_EQ(res.Trace->size(), 3u);
  EXPECT_EQ((*res.Trace)[0].Queries, (Queries{"Why is the map slow", "map slow", "slow"}));
  EXPECT_EQ((*res.Trace)[0].Found, 3);
  EXPECT_EQ((*res.Trace)[0].New, 2);
  // Best score first: the two first hits (score 1), then the second hit of "slow".
  EXPECT_EQ((*res.Trace)[1].Queries, (Queries{"mapBoard", "lodLayer"}));
  EXPECT_EQ((*res.Trace)[2].Queries, (Queries{"frames"}));
  EXPECT_EQ(res.Chunks->size(), 3u);
  EXPECT_TRUE(res.Answer.empty());
  EXPECT_EQ(res.Memory, "- a fact");
  for (const auto& [q, k] : r->asked) EXPECT_EQ(k, 8) << q;
}

// A pasted page is cut to the question limit on a character boundary before anything is searched.
TEST(AskLoop, LongQuestionIsCut) {
  struct Case {
    std::string name;
    std::string question;
    std::string want;
  };
  std::string twoByte = "a";
  for (size_t i = 0; i < kMaxQuestion; ++i) twoByte += "ё";
  const std::vector<Case> cases = {
      {"at the limit", std::string(kMaxQuestion, 'q'), std::string(kMaxQuestion, 'q')},
      {"over the limit", " " + std::string(kMaxQuestion + 10, 'q'), std::string(kMaxQuestion, 'q')},
      {"mid character", twoByte, twoByte.substr(0, kMaxQuestion - 1)},
      {"blank at the cut", std::string(kMaxQuestion - 1, 'q') + "  tail",
       std::string(kMaxQuestion - 1, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<ScriptedRetriever>();
    Loop loop{r, nullptr, nullptr, nullptr, {}};
    Result res = loop.Ask(base::Context::background(), c.question);
    EXPECT_EQ(res.Question, c.want);
    EXPECT_TRUE(base::validUtf8(res.Question));
    ASSERT_FALSE(r->asked.empty());
    EXPECT_EQ(r->asked.front().first, c.want);
    for (const auto& [q, k] : r->asked) EXPECT_LE(q.size(), kMaxQuestion);
  }
}

TEST(AskLoop, RepeatOnlyRoundEndsTheLoop) {
  auto r = std::make_shared<ScriptedRetriever>();
  r->table["alpha"] = {chunk("k1", "a.ts")};
  auto p = std::make_shared<ScriptedPlanner>();
  p->replies = {Queries{"alpha"}, Queries{"ALPHA", " alpha "}};
  Loop loop{r, p, nullptr, nullptr, {}};
  Result res = loop.Ask(base::Context::background(), "q");
  ASSERT_EQ(res.Trace->size(), 2u);
  EXPECT_EQ(base::json::encode(rag::toJSON((*res.Trace)[1])),
            R"({"round":2,"queries":null,"found":0,"new":0})");
  EXPECT_EQ(p->rounds, (std::vector<int>{0, 1}));
}

TEST(AskLoop, RoundsOneMeansNoLaterPlan) {
  auto r = std::make_shared<ScriptedRetriever>();
  r->table["alpha"] = {chunk("k1", "a.ts")};
  auto p = std::make_shared<ScriptedPlanner>();
  p->replies = {Queries{"alpha"}, Queries{"beta"}};
  auto a = std::make_shared<ScriptedAnswerer>();
  Loop loop{r, p, a, [] { return std::string("memory block"); }, {.MaxRounds = 1}};
  Result res = loop.Ask(base::Context::background(), "q");
  EXPECT_EQ(res.Trace->size(), 1u);
  EXPECT_EQ(p->rounds, std::vector<int>{0});
  EXPECT_EQ(res.Answer, "the answer [a.ts]");
  EXPECT_EQ(a->memory, "memory block");
}

TEST(AskLoop, FailedFirstPlanFallsBackFailedLaterPlanStops) {
  auto r = std::make_shared<ScriptedRetriever>();
  r->table["question here"] = {chunk("k1", "a.ts")};
  r->failing = {"question"};
  auto p = std::make_shared<ScriptedPlanner>();
  p->replies = {base::fail(base::Error("model down")), base::fail(base::Error("model down"))};
  Loop loop{r, p, nullptr, nullptr, {}};
  Result res = loop.Ask(base::Context::background(), "question here");
  ASSERT_EQ(res.Trace->size(), 1u);
  EXPECT_EQ((*res.Trace)[0].Queries, (Queries{"question here", "question", "here"}));
  EXPECT_EQ(res.Chunks->size(), 1u);
}

TEST(AskLoop, ScoreKeptFromFirstSightAndThreePerRef) {
  auto r = std::make_shared<ScriptedRetriever>();
  std::vector<Chunk> first;
  for (int i = 0; i < 5; ++i)
    first.push_back(chunk("k" + std::to_string(i), i < 4 ? "a.ts" : "b.ts"));
  r->table["one"] = first;
  r->table["two"] = {chunk("k4", "b.ts")};
  auto p = std::make_shared<ScriptedPlanner>();
  p->replies = {Queries{"one", "two"}};
  Loop loop{r, p, nullptr, nullptr, {}};
  Result res = loop.Ask(base::Context::background(), "q");
  ASSERT_TRUE(res.Chunks);
  ASSERT_EQ(res.Chunks->size(), 4u);  // three of a.ts, one of b.ts
  EXPECT_EQ(res.Chunks->back().Key, "k4");
  EXPECT_DOUBLE_EQ(res.Chunks->back().Score, 0.2);
}

TEST(TopChunks, OneRefHasNoCap) {
  std::vector<Chunk> all;
  for (int i = 0; i < 20; ++i) {
    Chunk c = chunk("k" + std::to_string(i), "one.ts");
    c.Score = 1.0 / (i + 1);
    all.push_back(c);
  }
  EXPECT_EQ(topChunks(all, 16).size(), 16u);
}

TEST(Queries, FallbackAndWords) {
  EXPECT_EQ(FallbackQueries("Why is the map slow"),
            (Queries{"Why is the map slow", "map slow", "slow"}));
  EXPECT_EQ(FallbackQueries("  "), Queries{});
  EXPECT_EQ(significantWords("Почему Москва медленно? api/v1.2 ёж éclair ок"),
            (Queries{"москва", "медленно", "api/v1.2", "ёж", "clair", "ок"}));
  // The word query takes the first words only; the longest words come from all of them.
  std::string many;
  Queries first;
  for (size_t i = 0; i < kMaxQuestionWords + 8; ++i) {
    std::string w = fmt::format("word{:02}", i);
    if (i < kMaxQuestionWords) first.push_back(w);
    many += w + " ";
  }
  many += "longestword";
  auto got = FallbackQueries(many);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], fmt::format("{}", fmt::join(first, " ")));
  EXPECT_EQ(got[2], "longestword");
  // The joined words equal the question but for case: not asked twice.
  EXPECT_EQ(FallbackQueries("LodLayer Reflow"), (Queries{"LodLayer Reflow", "lodlayer", "reflow"}));
}

TEST(Queries, ParseReplies) {
  struct Case {
    const char* reply;
    Queries want;
  } cases[] = {
      {"```json\n[\"lodLayer\", \"reflow\"]\n```", {"lodLayer", "reflow"}},
      {"1. lodLayer", {"lodLayer"}},
      {"[\"Map\", \"map\", \" MAP \"]", {"Map"}},
      {"- \"one\",\n* `two`\n• three\n\n", {"one", "two", "three"}},
      {"[1, 2]", {"[1, 2]"}},
      {"   ", {}},
      {"```\n\n```", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQueries(c.reply), c.want) << c.reply;
  EXPECT_EQ(insideFence("no fence"), "");
  EXPECT_EQ(insideFence("x ```py\n a \n``` y"), "a");
}

TEST(SystemTexts, Lengths) {
  EXPECT_EQ(kPlannerSystem.size(), 627u);
  EXPECT_EQ(kAnswererSystem.size(), 668u);
  EXPECT_FALSE(kPlannerSystem.ends_with("\n"));
}

class ModelRoles : public ::testing::Test {
 protected:
  testsupport::ControlService control;
  std::shared_ptr<llm::Client> client = llm::New(control.url(), "tok", "m");

  base::json::Value lastBody() {
    auto calls = control.callsTo("/api/llm/complete");
    return calls.empty() ? base::json::Value() : calls.back().json();
  }
};

TEST_F(ModelRoles, PlannerBodies) {
  ModelPlanner planner(client, 0);
  control.scriptCompletion("[\"a\",\"b\",\"c\",\"d\",\"e\"]");
  auto first = planner.Plan(base::Context::background(), " why slow ", {}, 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (Queries{"a", "b", "c", "d"}));
  base::json::Value body = lastBody();
  EXPECT_EQ(body["system"], std::string(kPlannerSystem));
  EXPECT_EQ(body["maxTokens"], 400);
  EXPECT_EQ(body["messages"][0]["content"],
            "Question: why slow\n\nNothing has been searched yet. Give up to 4 first queries.\n");

  control.scriptCompletion("[]");
  ModelPlanner two(client, 2);
  auto later = two.Plan(base::Context::background(), "why slow", {chunk("k", "a.ts", "Map")}, 1);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
  EXPECT_EQ(lastBody()["messages"][0]["content"],
            "Question: why slow\n\nAlready found (titles and locations only):\n- Map — a.ts\n"
            "\nGive up to 2 queries for what is still MISSING. Return an empty array if the "
            "material already covers the question.\n");
}

TEST_F(ModelRoles, AnswererBody) {
  ModelAnswerer answerer(client, 0);
  control.scriptCompletion(" It is the LOD layer [a.ts]. ");
  Chunk c = chunk("k", "a.ts", "Map");
  c.Text = "  body  ";
  auto got = answerer.Answer(base::Context::background(), " why? ", {c}, "memo");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, " It is the LOD layer [a.ts]. ");
  base::json::Value body = lastBody();
  EXPECT_EQ(body["system"], std::string(kAnswererSystem));
  EXPECT_EQ(body["maxTokens"], 900);
  EXPECT_EQ(body["messages"][0]["content"],
            "memo\nMaterial:\n\n--- Map [a.ts]\nbody\n\nQuestion: why?\n");
}

TEST(ModelRolesAlone, NotReadyWithoutClient) {
  ModelPlanner p(nullptr, 0);
  ModelAnswerer a(nullptr, 0);
  EXPECT_FALSE(p.Ready());
  EXPECT_EQ(p.Plan(base::Context::background(), "q", {}, 0).error().message(),
            "rag: no planner model");
  EXPECT_EQ(a.Answer(base::Context::background(), "q", {}, "").error().message(),
            "rag: no answering model");
}

TEST(ChunkJSON, CapitalisedKeys) {
  Chunk c{"files:/a#0", "files", "a", "a", "t", 0.5};
  EXPECT_EQ(
      base::json::encode(toJSON(c)),
      R"({"Key":"files:/a#0","Source":"files","Title":"a","Ref":"a","Text":"t","Score":0.5})");
}

}  // namespace
}  // namespace runner::rag
