#include "core/plan/plan.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "core/schema/laws.h"

namespace core::plan {
namespace {

model::Port port(std::string name, std::string type, bool required = true) {
  model::Port p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Required = required;
  return p;
}

schema::Block block(std::string name, std::string blade, std::vector<model::Port> in = {},
                    std::vector<model::Port> out = {}, std::vector<std::string> caps = {}) {
  schema::Block b;
  b.Name = std::move(name);
  b.Kind = "deterministic";
  b.Blade = std::move(blade);
  b.In = std::move(in);
  b.Out = std::move(out);
  b.Capabilities = std::move(caps);
  return b;
}

struct DecideCase {
  std::string name;
  std::string blade;
  std::vector<std::string> caps;
  std::optional<std::map<std::string, std::string>> rules;
  std::string decision;
  std::string reason;
};

TEST(PlanTest, Decide) {
  using Rules = std::map<std::string, std::string>;
  const std::vector<DecideCase> cases = {
      {"pure with capabilities", "pure", {"fs"}, Rules{{"fs", "deny"}}, "run", "pure"},
      {"pure without policy", "pure", {"fs"}, std::nullopt, "run", "pure"},
      {"no policy", "effect", {"fs"}, std::nullopt, "gated", "effect requires approval"},
      {"no capabilities",
       "effect",
       {},
       Rules{},
       "gated",
       "effect declares no capabilities (default-closed)"},
      {"deny after gate",
       "effect",
       {"a", "b"},
       Rules{{"a", "gate"}, {"b", "deny"}},
       "denied",
       "policy: b=deny"},
      {"no rule",
       "effect",
       {"a", "b"},
       Rules{{"a", "run"}},
       "gated",
       "no policy rule for b (default-closed)"},
      {"capital Run is no rule",
       "effect",
       {"a", "b"},
       Rules{{"a", "Run"}, {"b", "run"}},
       "gated",
       "no policy rule for a (default-closed)"},
      {"gate", "effect", {"a", "b"}, Rules{{"a", "run"}, {"b", "gate"}}, "gated", "policy: b=gate"},
      {"all run in order",
       "effect",
       {"fs", "net", "fs"},
       Rules{{"net", "run"}, {"fs", "run"}},
       "run",
       "policy: fs=run, net=run, fs=run"},
  };
  for (const auto& c : cases) {
    std::optional<CapabilityPolicy> policy;
    if (c.rules) policy = CapabilityPolicy{*c.rules};
    auto [decision, reason] = decide(c.blade, c.caps, policy ? &*policy : nullptr);
    EXPECT_EQ(decision, c.decision) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(PlanTest, EffectStepIsGatedEvenWhenRun) {
  CapabilityPolicy policy{{{"fs", "run"}, {"net", "run"}}};
  Built b = BuildWithPolicy("f", {block("e", "effect", {}, {}, {"fs", "net"})}, &policy);
  ASSERT_FALSE(b.error);
  const Step& s = b.plan.Steps->at(0);
  EXPECT_TRUE(s.Gated);
  EXPECT_EQ(s.Decision, "run");
  EXPECT_EQ(s.Reason, "policy: fs=run, net=run");
}

TEST(PlanTest, DeadRulesBeforeAnyStep) {
  CapabilityPolicy policy{{{"x", "run"}, {"a", "gate"}, {"fs", "run"}}};
  Built b = BuildWithPolicy("f", {block("e", "pure", {}, {}, {"fs"})}, &policy);
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->message(),
            "policy rules for undeclared capabilities: a, x (a dead rule is a typo by another "
            "name)");
  EXPECT_EQ(base::json::encode(toJSON(b.plan)), R"({"flow":"f","steps":[]})");

  model::BlockGraph g{"g", "r", std::vector<model::BlockDef>{}};
  model::BlockDef r;
  r.ID = "r";
  r.Side = "pure";
  g.Blocks->push_back(r);
  Built gb = BuildGraphWith(g, &policy, std::nullopt, {});
  ASSERT_TRUE(gb.error);
  EXPECT_EQ(base::json::encode(toJSON(gb.plan)), R"({"flow":"g","steps":null})");
}

TEST(PlanTest, SeamsErrorKeepsWholePlan) {
  Built b = Build(
      "f", {block("a", "pure", {}, {port("x", "X")}), block("b", "pure", {port("y", "Y")}, {}),
            block("c", "pure", {}, {port("y", "Y")})});
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->message(), "unresolved seams:\n  b.y: no producer output exposes type Y");
  ASSERT_EQ(b.plan.Steps->size(), 3u);
  EXPECT_EQ(b.plan.Steps->at(2).Block, "c");
}

TEST(PlanTest, FlowWiringAndCache) {
  schema::Block nd = block("ask", "effect", {}, {port("answer", "Text")});
  nd.Kind = "non-deterministic";
  Built b = Build("f", {nd, block("use", "pure", {port("answer", "Text")}, {port("n", "N")})});
  ASSERT_FALSE(b.error);
  const auto& steps = *b.plan.Steps;
  EXPECT_EQ(steps[0].Decision, "gated");
  EXPECT_EQ(steps[0].Reason, "effect requires approval");
  EXPECT_EQ(steps[1].Wiring.Matches.at(0).From, "ask");
  EXPECT_EQ(steps[1].Cache.Sources, std::vector<std::string>{"ask"});
  EXPECT_FALSE(base::json::encode(toJSON(steps[1])).contains("placements"));
}

TEST(PlanTest, SeamLinesAreCut) {
  std::vector<schema::Block> blocks;
  for (int i = 0; i < 30; ++i)
    blocks.push_back(block(fmt::format("b{:02}", i), "pure", {port("in", "None")}));
  Built b = Build("f", blocks);
  ASSERT_TRUE(b.error);
  EXPECT_TRUE(
      b.error->message().ends_with("b19.in: no producer output exposes type None\n  … and 10 more"))
      << b.error->message();
}

model::BlockDef gdef(std::string id, std::vector<std::string> uses, std::string side = "pure") {
  model::BlockDef d;
  d.ID = id;
  d.Name = id;
  d.Kind = "deterministic";
  d.Side = std::move(side);
  d.Refs.emplace();
  for (auto& u : uses) d.Refs->push_back({"uses", u, ""});
  return d;
}

model::BlockGraph graph(std::string root, std::vector<model::BlockDef> blocks) {
  return model::BlockGraph{"g", std::move(root), std::move(blocks)};
}

TEST(PlanTest, GraphOrder) {
  auto g = graph("root",
                 {gdef("root", {"b", "c"}), gdef("b", {"c"}), gdef("c", {}), gdef("lost", {"c"})});
  Built b = BuildGraphWith(g, nullptr, std::nullopt, {});
  ASSERT_FALSE(b.error) << b.error->message();
  std::vector<std::string> order;
  for (const auto& s : *b.plan.Steps) order.push_back(s.Block);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "root"}));
}

// References to blocks listed later, and to an id listed twice, lead to its first block, in a
// graph long enough for the planner's look-ahead to run past both ends.
TEST(PlanTest, ReferencesAheadAndRepeatedIDsFindTheFirstBlock) {
  for (size_t filler : {0, 1, 5, 40}) {
    std::vector<model::BlockDef> blocks = {gdef("root", {"x", "y"})};
    blocks[0].Inputs = std::vector<model::Port>{port("first", "T")};
    for (size_t i = 0; i < filler; ++i) blocks.push_back(gdef(fmt::format("f{}", i), {}));
    for (const char* out : {"first", "second"}) {
      model::BlockDef x = gdef("x", {});
      x.Outputs = std::vector<model::Port>{port(out, "T")};
      blocks.push_back(std::move(x));
    }
    blocks.push_back(gdef("y", {"x"}));
    Built b = BuildGraphWith(graph("root", blocks), nullptr, std::nullopt, {});
    ASSERT_FALSE(b.error) << filler << ": " << b.error->message();
    std::vector<std::string> order;
    for (const auto& s : *b.plan.Steps) order.push_back(s.Block);
    EXPECT_EQ(order, (std::vector<std::string>{"x", "y", "root"})) << filler;
    const auto& root = b.plan.Steps->back().Wiring;
    ASSERT_EQ(root.Matches.size(), 1u) << filler;
    EXPECT_EQ(root.Matches[0].Path, std::vector<std::string>{"first"}) << filler;
    EXPECT_TRUE(root.Gaps.empty()) << filler;
  }
}

// A block that contains one planned after it still takes that one's verdict, as a walk of the
// cache over all references gives it.
TEST(PlanTest, ContainsAheadFoldsAsTheCacheWalkDoes) {
  model::BlockDef b = gdef("b", {});
  b.Refs->push_back({"contains", "c", ""});
  model::BlockDef c = gdef("c", {}, "effect");
  c.Kind = "non-deterministic";
  auto g = graph("root", {gdef("root", {"b", "c"}), b, c});
  Built built = BuildGraphWith(g, nullptr, std::nullopt, {});
  ASSERT_FALSE(built.error) << built.error->message();
  std::vector<std::string> order;
  for (const auto& s : *built.plan.Steps) order.push_back(s.Block);
  ASSERT_EQ(order, (std::vector<std::string>{"b", "c", "root"}));
  std::vector<const model::BlockDef*> sub = {&(*g.Blocks)[1], &(*g.Blocks)[2], &(*g.Blocks)[0]};
  auto walked = cache::Graph(sub);
  ASSERT_TRUE(walked);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cache::toJSON(built.plan.Steps->at(i).Cache), cache::toJSON((*walked)[i])) << i;
  }
  EXPECT_EQ(built.plan.Steps->at(0).Cache.Sources, std::vector<std::string>{"c"});
}

struct GraphErrCase {
  std::string name;
  model::BlockGraph graph;
  std::string error;
};

TEST(PlanTest, GraphErrors) {
  model::BlockDef contains = gdef("b", {});
  contains.Refs->push_back({"contains", "a", ""});
  // The missing one is named, not the references before it.
  model::BlockDef late = gdef("a", {});
  late.Refs->push_back({"contains", "y", ""});
  late.Refs->push_back({"uses", "b", ""});
  late.Refs->push_back({"uses", "z", ""});
  const std::vector<GraphErrCase> cases = {
      {"missing root", graph("x", {gdef("a", {})}), "root \"x\" is not among the blocks"},
      {"missing dependency", graph("a", {gdef("a", {"z"})}),
       "block \"a\" uses missing dependency \"z\""},
      {"missing dependency after others", graph("a", {late, gdef("b", {})}),
       "block \"a\" uses missing dependency \"z\""},
      {"cycle", graph("a", {gdef("a", {"b"}), gdef("b", {"a"})}), "dependency cycle: a → b → a"},
      {"cache cycle", graph("a", {gdef("a", {"b"}), contains}),
       "cache: dependency cycle through \"b\""},
  };
  for (const auto& c : cases) {
    Built b = BuildGraphWith(c.graph, nullptr, std::nullopt, {});
    ASSERT_TRUE(b.error) << c.name;
    EXPECT_EQ(b.error->message(), c.error) << c.name;
    EXPECT_FALSE(b.plan.Steps) << c.name;
  }
}

TEST(PlanTest, PlacementWithEmptyOffersDeniesClassNeed) {
  model::BlockDef e = gdef("e", {}, "effect");
  e.Capabilities.push_back({"compute.run", "class:gpu", ""});
  auto g = graph("e", {e});
  Built denied = BuildGraphWith(g, nullptr, std::vector<lane::Offer>{}, {});
  ASSERT_FALSE(denied.error);
  EXPECT_EQ(denied.plan.Steps->at(0).Decision, "denied");
  EXPECT_EQ(denied.plan.Steps->at(0).Reason, "no lane covers compute.run class:gpu");
  EXPECT_TRUE(denied.plan.Steps->at(0).Gated);
  Built gated = BuildGraphWith(g, nullptr, std::nullopt, {});
  EXPECT_EQ(gated.plan.Steps->at(0).Decision, "gated");
  EXPECT_TRUE(gated.plan.Steps->at(0).Placements.empty());
}

TEST(PlanTest, LongChainPlansWithoutRecursion) {
  std::vector<model::BlockDef> blocks;
  const int n = 10000;
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> uses;
    if (i + 1 < n) uses.push_back("b" + std::to_string(i + 1));
    blocks.push_back(gdef("b" + std::to_string(i), uses));
  }
  Built b = BuildGraphWith(graph("b0", std::move(blocks)), nullptr, std::nullopt, {});
  ASSERT_FALSE(b.error);
  ASSERT_EQ(b.plan.Steps->size(), size_t(n));
  EXPECT_EQ(b.plan.Steps->front().Block, "b9999");
}

// Every block of one type is ambiguous against all before it: the texts stay bounded.
// A long graph with what makes planning work: blocks listed out of order, non-deterministic ones
// whose sources flow down, records, ambiguous and missing inputs, unreachable blocks and blocks
// that break laws.
model::BlockGraph longGraph(int n) {
  model::BlockGraph g;
  g.ID = "long";
  g.Root = "b" + std::to_string(n - 1);
  g.Blocks.emplace();
  auto id = [](int i) { return "b" + std::to_string(i); };
  for (int k = 0; k < n; ++k) {
    const int i = static_cast<int>((static_cast<int64_t>(k) * 7919) % n);
    model::BlockDef d;
    d.ID = d.Name = id(i);
    const bool nd = i % 150 == 0;
    d.Kind = nd ? "non-deterministic" : i % 500 == 7 ? "guesswork" : "deterministic";
    d.Side = nd || i % 3 == 0 ? "effect" : "pure";
    d.Outputs.emplace();
    d.Outputs->push_back(port("o" + std::to_string(i), "T"));
    if (i % 5 == 0) {
      model::Port r = port("r", "Rec");
      r.Fields = {port("a", "T"), port("n", "Num", false)};
      d.Outputs->push_back(std::move(r));
    }
    d.Refs.emplace();
    d.Inputs.emplace();
    for (int back : {1, 3, 7, i / 2 + 1}) {
      if (i - back < 0) continue;
      d.Refs->push_back({"uses", id(i - back), ""});
      d.Inputs->push_back(port("o" + std::to_string(i - back), "T"));
    }
    if (i % 11 == 0) d.Inputs->push_back(port("r", "Rec"));
    if (i % 13 == 0) d.Inputs->push_back(port("n", "Num", i % 2 == 0));
    if (i % 97 == 0) d.Inputs->push_back(port("missing", "Nothing"));
    if (i % 400 == 3 && i > 0) d.Refs->push_back({"uses", id(i - 1), ""});
    if (i % 250 == 9) d.Refs->push_back({"contains", "u" + std::to_string(i), ""});
    if (nd) {
      d.Capabilities.push_back({"llm.infer", "class:reasoning", ""});
    } else if (d.Side == "effect") {
      d.Capabilities.push_back({"net.http", "", ""});
    }
    g.Blocks->push_back(std::move(d));
  }
  for (int i = 0; i < 20; ++i) {
    model::BlockDef u;
    u.ID = u.Name = "u" + std::to_string(i);
    u.Kind = "deterministic";
    u.Side = "pure";
    g.Blocks->push_back(std::move(u));
  }
  return g;
}

// What POST /flows/validate answers, as its handler puts it together.
std::string validateAnswer(const model::BlockGraph& g, const CapabilityPolicy* policy,
                           const std::optional<std::vector<lane::Offer>>& offers) {
  std::vector<std::string> issues;
  for (const auto& i : schema::ValidateGraph(g)) issues.push_back(i.String());
  Built built = BuildGraphWith(g, policy, offers, lane::Preference{});
  base::json::Value plan = toJSON(built.plan);
  base::json::Value out = base::json::Value::object();
  out["ok"] = issues.empty() && !built.error;
  out["issues"] = issues;
  out["plan"] = std::move(plan);
  if (built.error) out["error"] = built.error->message();
  return base::json::encodeLine(out);
}

// The answers for a 2,000-block graph, pinned to what they were before the planner was made to
// grow linearly.
TEST(PlanTest, ALongGraphPlansAsBefore) {
  const model::BlockGraph g = longGraph(2000);
  CapabilityPolicy policy;
  policy.Rules = {{"net.http", "run"}, {"llm.infer", "gate"}};
  std::vector<lane::Offer> offers(2);
  offers[0].ID = "lane-a";
  offers[0].Effects = {"llm.infer"};
  offers[0].Classes = {"reasoning"};
  offers[1].ID = "lane-b";
  offers[1].Effects = {"net.http"};
  offers[1].Egress = true;
  const std::string plain = validateAnswer(g, nullptr, std::nullopt);
  const std::string placed = validateAnswer(g, &policy, offers);
  EXPECT_EQ(plain.size(), 1352908u);
  EXPECT_EQ(base::sha256Hex(plain),
            "21142a7792bc62fbd45f6472b78429f4e60457fac749ec847b8aca349580318b");
  EXPECT_EQ(placed.size(), 1465132u);
  EXPECT_EQ(base::sha256Hex(placed),
            "aebbbe4fca2b9a1f161108ee16f7ce7b839e8a5c0e24dabd942b76c84a670bc7");
}

// The straight writer gives the bytes of the tree's encoding, for every shape a plan takes.
TEST(PlanTest, StraightJSONIsTheTreeEncoding) {
  CapabilityPolicy dead{{{"x", "run"}}};
  CapabilityPolicy rules{{{"net.http", "run"}, {"llm.infer", "gate"}, {"fs", "deny"}}};
  schema::Block nd = block("ask", "effect", {}, {port("answer", "Text")}, {"llm.infer"});
  nd.Kind = "non-deterministic";
  // Names that the writer escapes: markup, quotes, control bytes, line separators, bad UTF-8.
  const std::string odd = "a<b>&\"c\"\\\n\t\x01\u2028\xff\xc3(é";
  model::BlockDef oddDef = gdef(odd, {}, "effect");
  oddDef.Kind = "non-deterministic";
  oddDef.Outputs = std::vector<model::Port>{port(odd, odd)};
  model::BlockDef oddUser = gdef("user", {odd});
  oddUser.Inputs = std::vector<model::Port>{port(odd, odd), port("gone", "</script>")};
  model::BlockDef classed = gdef("e", {}, "effect");
  classed.Capabilities.push_back({"compute.run", "class:gpu", ""});
  classed.Capabilities.push_back({"net.http", "", ""});
  std::vector<lane::Offer> offers(1);
  offers[0].ID = "lane-a";
  offers[0].Effects = {"net.http"};
  offers[0].Egress = true;
  offers[0].Where = "a <shared> service";

  std::vector<std::pair<std::string, Plan>> plans;
  plans.emplace_back("empty flow", Build("f", {}).plan);
  plans.emplace_back("dead rules", BuildWithPolicy("f", {block("e", "pure")}, &dead).plan);
  plans.emplace_back("seams", Build("f", {block("a", "pure", {}, {port("x", "X")}),
                                          block("b", "pure", {port("y", "Y")}, {})})
                                  .plan);
  plans.emplace_back("wiring and cache",
                     BuildWithPolicy("f",
                                     {nd, block("use", "pure", {port("answer", "Text")}),
                                      block("net", "effect", {}, {}, {"net.http", "fs"})},
                                     &rules)
                         .plan);
  plans.emplace_back("graph error", BuildGraphWith(graph("a", {gdef("a", {"b"}), gdef("b", {"a"})}),
                                                   nullptr, std::nullopt, {})
                                        .plan);
  plans.emplace_back(
      "odd names",
      BuildGraphWith(graph("user", {oddDef, oddUser}), nullptr, std::nullopt, {}).plan);
  plans.emplace_back("placements", BuildGraphWith(graph("e", {classed}), nullptr, offers, {}).plan);
  plans.emplace_back("long graph, policy and lanes",
                     BuildGraphWith(longGraph(600), &rules, offers, {}).plan);
  plans.emplace_back("long graph", BuildGraphWith(longGraph(600), nullptr, std::nullopt, {}).plan);
  for (const auto& [name, plan] : plans) {
    std::string straight;
    appendJSON(straight, plan);
    EXPECT_EQ(straight, base::json::encode(toJSON(plan))) << name;
    // In pieces, the same bytes; a flush that gives false stops the writing.
    for (size_t piece : {size_t{1}, size_t{700}, size_t{1} << 16}) {
      std::string out = "[", sent;
      size_t flushes = 0;
      ASSERT_TRUE(appendJSON(out, plan, piece, [&](std::string& s) {
        EXPECT_GE(s.size(), piece);
        sent += s;
        s.clear();
        return ++flushes > 0;
      }));
      EXPECT_EQ(sent + out, "[" + straight) << name << " in pieces of " << piece;
    }
    std::string out;
    bool stopped = !appendJSON(out, plan, 1, [](std::string&) { return false; });
    EXPECT_EQ(stopped, plan.Steps && !plan.Steps->empty()) << name;
  }
  std::string steps = "[";
  appendJSON(steps, plans.back().second.Steps->front());
  EXPECT_EQ(steps, "[" + base::json::encode(toJSON(plans.back().second.Steps->front())));
}

TEST(PlanTest, ManyBlocksOfOneTypeStayBounded) {
  std::vector<schema::Block> blocks;
  const int n = 75000;
  blocks.reserve(n);
  for (int i = 0; i < n; ++i) {
    blocks.push_back(block("b" + std::to_string(i), "pure", {port("v", "T")}, {port("v", "T")}));
    blocks.back().In[0].Name = "in";
  }
  Built b = Build("f", blocks);
  ASSERT_TRUE(b.error);
  EXPECT_LT(b.error->message().size(), 10000u);
  size_t longest = 0;
  for (const auto& s : *b.plan.Steps) {
    for (const auto& g : s.Wiring.Gaps) longest = std::max(longest, g.Reason.size());
  }
  EXPECT_LT(longest, 1000u);
}

}  // namespace
}  // namespace core::plan
