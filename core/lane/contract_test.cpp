#include "core/lane/contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::lane {
namespace {

using base::json::encode;

constexpr const char* kStays = "a lane on this machine covers this need — nothing leaves";
constexpr const char* kLeaves =
    "no lane on this machine covers this need — the work leaves the machine";
constexpr const char* kOnlyOff =
    "only lanes off this machine cover this need, and egress is denied";

Offer offer(std::string id, bool egress, std::vector<std::string> classes = {},
            std::string where = {}) {
  return Offer{std::move(id), {"llm.infer"}, std::move(classes), egress, std::move(where)};
}

model::Capability cap(std::string effect, std::string scope = {}) {
  return model::Capability{std::move(effect), std::move(scope), {}};
}

TEST(Select, PlacesUnderPreferenceAndEgressSwitch) {
  const Need infer{"llm.infer", ""};
  const Need reasoning{"llm.infer", "reasoning"};
  struct Case {
    std::string name;
    Need need;
    std::vector<Offer> offers;
    Preference pref;
    std::string lane;  // empty: not placed
    std::string reason;
    std::vector<std::string> candidates;  // reasons in offer order
  };
  const std::vector<Offer> awayThenHome = {offer("cloud", true, {}, "a shared service"),
                                           offer("device", false)};
  const std::vector<Offer> threeCover = {offer("cloud-a", true, {}, "a"),
                                         offer("cloud-b", true, {}, "b"), offer("device", false)};
  const std::vector<Case> cases = {
      {"local passes over an egress lane first",
       infer,
       awayThenHome,
       {"local", false},
       "device",
       kStays,
       {"covers this need, not selected", "selected"}},
      {"empty prefer counts as local",
       infer,
       awayThenHome,
       {"", false},
       "device",
       kStays,
       {"covers this need, not selected", "selected"}},
      {"order takes the first",
       infer,
       awayThenHome,
       {"order", false},
       "cloud",
       kLeaves,
       {"selected", "covers this need, not selected"}},
      {"denied egress under local",
       infer,
       awayThenHome,
       {"local", true},
       "device",
       kStays,
       {"leaves the machine and egress is denied", "selected"}},
      {"denied egress under order",
       infer,
       awayThenHome,
       {"order", true},
       "device",
       kStays,
       {"leaves the machine and egress is denied", "selected"}},
      {"three covering, local",
       infer,
       threeCover,
       {"local", false},
       "device",
       kStays,
       {"covers this need, not selected", "covers this need, not selected", "selected"}},
      {"three covering, order",
       infer,
       threeCover,
       {"order", false},
       "cloud-a",
       kLeaves,
       {"selected", "covers this need, not selected", "covers this need, not selected"}},
      {"only an egress lane, egress denied",
       infer,
       {offer("cloud", true, {}, "x")},
       {"local", true},
       "",
       kOnlyOff,
       {"leaves the machine and egress is denied"}},
      {"only an egress lane, egress allowed",
       infer,
       {offer("cloud", true, {}, "x")},
       {"local", false},
       "cloud",
       kLeaves,
       {"selected"}},
      {"a class need against an offer without classes",
       reasoning,
       {offer("device", false)},
       {"local", false},
       "",
       "no lane covers this need",
       {"does not cover this need"}},
      {"a class need against an offer with other classes and one with it",
       reasoning,
       {offer("a", false, {"Reasoning", "summarize"}), offer("b", true, {"reasoning"}, "there")},
       {"local", false},
       "b",
       kLeaves,
       {"does not cover this need", "selected"}},
      {"a need without class on an offer with classes",
       infer,
       {offer("device", false, {"summarize"})},
       {"local", false},
       "device",
       kStays,
       {"selected"}},
      {"another effect",
       Need{"human.approval", ""},
       awayThenHome,
       {"local", false},
       "",
       "no lane covers this need",
       {"does not cover this need", "does not cover this need"}},
      {"no offers", infer, {}, {"local", false}, "", "no lane covers this need", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [placement, candidates] = Select(c.need, c.offers, c.pref);
    EXPECT_EQ(placement.Need, c.need);
    EXPECT_EQ(placement.Lane, c.lane);
    EXPECT_EQ(placement.Placed, !c.lane.empty());
    EXPECT_EQ(placement.Reason, c.reason);
    ASSERT_EQ(candidates.size(), c.offers.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      EXPECT_EQ(candidates[i].Lane, c.offers[i].ID);
      EXPECT_EQ(candidates[i].Egress, c.offers[i].Egress);
      EXPECT_EQ(candidates[i].Where, c.offers[i].Where);
      EXPECT_EQ(candidates[i].Reason, c.candidates[i]);
      EXPECT_EQ(candidates[i].Selected, c.offers[i].ID == c.lane);
      if (c.offers[i].ID == c.lane) {
        EXPECT_EQ(placement.Egress, c.offers[i].Egress);
        EXPECT_EQ(placement.Where, c.offers[i].Where);
      }
    }
  }
}

TEST(Select, JSONForms) {
  auto [placed, candidates] =
      Select(Need{"llm.infer", "reasoning"}, {offer("device", false, {"reasoning"})}, {});
  EXPECT_EQ(
      encode(toJSON(placed)),
      R"({"need":{"effect":"llm.infer","class":"reasoning"},"lane":"device","egress":false,)"
      R"("placed":true,"reason":"a lane on this machine covers this need — nothing leaves"})");
  EXPECT_EQ(encode(toJSON(candidates[0])),
            R"({"lane":"device","egress":false,"selected":true,"reason":"selected"})");
  auto [unplaced, none] = Select(Need{"llm.infer", ""}, {}, {});
  EXPECT_EQ(encode(toJSON(unplaced)),
            R"({"need":{"effect":"llm.infer"},"egress":false,"placed":false,)"
            R"("reason":"no lane covers this need"})");
  EXPECT_TRUE(none.empty());
  Candidate away{"cloud", true, "a shared service", false, "covers this need, not selected"};
  EXPECT_EQ(encode(toJSON(away)), R"({"lane":"cloud","egress":true,"where":"a shared service",)"
                                  R"("reason":"covers this need, not selected"})");
}

TEST(Needs, DistinctInFirstOrderWithBareClasses) {
  model::BlockDef def;
  def.Capabilities = {cap("llm.infer", "class:reasoning"),
                      cap("entropy.random"),
                      cap("llm.infer", "class:reasoning"),
                      cap("llm.infer", "class:"),
                      cap("llm.infer"),  // the same need as the bare "class:" above
                      cap("llm.infer", "secret:KEY"),
                      cap("human.approval", "class:review")};
  auto needs = Needs(def);
  std::vector<std::string> texts;
  for (const auto& n : needs) texts.push_back(n.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"llm.infer class:reasoning", "entropy.random",
                                             "llm.infer", "human.approval class:review"}));
  EXPECT_EQ(needs[0].Class, "reasoning");
  EXPECT_EQ(needs[2].Class, "");
  EXPECT_TRUE(Needs(model::BlockDef{}).empty());
}

TEST(Needs, ClassOfScope) {
  EXPECT_EQ(Class("class:reasoning"), "reasoning");
  EXPECT_EQ(Class("class:x"), "x");
  EXPECT_EQ(Class("class:"), "");
  EXPECT_EQ(Class("Class:reasoning"), "");
  EXPECT_EQ(Class("secret:KEY"), "");
  EXPECT_EQ(Class(""), "");
}

TEST(Covers, ExactEffectsAndClasses) {
  Offer o{"x", {"llm.infer"}, {"reasoning"}, false, ""};
  EXPECT_TRUE(o.Covers({"llm.infer", ""}));
  EXPECT_TRUE(o.Covers({"llm.infer", "reasoning"}));
  EXPECT_FALSE(o.Covers({"llm.infer", "Reasoning"}));
  EXPECT_FALSE(o.Covers({"LLM.infer", ""}));
  EXPECT_FALSE(o.Covers({"llm.infer", "vision"}));
}

model::BlockDef block(std::string id, std::vector<model::Capability> caps) {
  model::BlockDef def;
  def.ID = std::move(id);
  def.Side = "effect";
  def.Capabilities = std::move(caps);
  return def;
}

TEST(Map, ExposureOfEachBlock) {
  const std::vector<Offer> offers = {
      Offer{"device", {"llm.infer"}, {"summarize"}, false, "this machine"},
      Offer{"cloud-b", {"llm.infer"}, {"vision"}, true, "b service"},
      Offer{"cloud-a", {"llm.infer"}, {"reasoning"}, true, "a service"},
      Offer{"cloud-a2", {"llm.infer"}, {"classify"}, true, "a service"},
      Offer{"nowhere", {"llm.infer"}, {"translate"}, true, ""},
  };
  model::BlockGraph g;
  g.ID = "ignored";
  g.Root = "also ignored";
  g.Blocks = std::vector<model::BlockDef>{
      block("leaves-and-unplaced",
            {cap("llm.infer", "class:reasoning"), cap("human.approval", "class:review")}),
      block("local-and-unplaced",
            {cap("llm.infer", "class:summarize"), cap("human.approval", "class:review")}),
      block("sorted", {cap("llm.infer", "class:vision"), cap("llm.infer", "class:reasoning"),
                       cap("llm.infer", "class:classify")}),
      block("empty-where", {cap("llm.infer", "class:translate")}),
      block("pure", {}),
  };
  auto map = Map(g, offers, Preference{"local", false});
  ASSERT_EQ(map.size(), 5u);
  EXPECT_EQ(map[0].Status, "leaves");
  EXPECT_EQ(map[0].Where, (std::vector<std::string>{"a service"}));
  EXPECT_EQ(map[1].Status, "undecided");
  EXPECT_TRUE(map[1].Where.empty());
  EXPECT_EQ(map[2].Status, "leaves");
  EXPECT_EQ(map[2].Where, (std::vector<std::string>{"a service", "b service"}));
  EXPECT_EQ(map[2].Placements.size(), 3u);
  EXPECT_EQ(map[3].Status, "leaves");
  EXPECT_EQ(map[3].Where, (std::vector<std::string>{""}));
  EXPECT_EQ(map[4].Status, "local");
  EXPECT_EQ(encode(toJSON(map[4])),
            R"({"block":"pure","blade":"effect","status":"local","where":[],"placements":[]})");
  EXPECT_EQ(map[1].Block, "local-and-unplaced");
  EXPECT_EQ(map[1].Blade, "effect");

  // Denied egress leaves the egress needs unplaced: undecided, nothing leaves.
  auto denied = Map(g, offers, Preference{"local", true});
  EXPECT_EQ(denied[2].Status, "undecided");
  EXPECT_TRUE(denied[2].Where.empty());
  EXPECT_TRUE(Map(model::BlockGraph{}, offers, {}).empty());
}

TEST(Registry, Laws) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"lawful", R"({"prefer":"order","lanes":[{"id":"a","effects":["llm.infer"]}]})", {}},
      {"no lanes", R"({})", {}},
      {"unknown prefer",
       R"({"prefer":"cheapest"})",
       {R"(unknown prefer "cheapest" (local, order))"}},
      {"prefer is case-sensitive",
       R"({"prefer":"Local"})",
       {R"(unknown prefer "Local" (local, order))"}},
      {"blank id", R"({"lanes":[{"id":"  ","effects":["e"]}]})", {"lanes[0]: lane id is required"}},
      {"ids differing by a leading blank",
       R"({"lanes":[{"id":"a","effects":["e"]},{"id":" a","effects":["e"]}]})",
       {}},
      {"duplicate id",
       R"({"lanes":[{"id":"a","effects":["e"]},{"id":"b","effects":["e"]},)"
       R"({"id":"a","effects":["e"]}]})",
       {R"(lanes[2]: duplicate lane id "a")"}},
      {"no effects, blank effects and classes",
       R"({"lanes":[{"id":"a"},{"id":"b","effects":["", " "],"classes":["","x"]}]})",
       {"lanes[0]: a lane must cover at least one abstract effect",
        "lanes[1]: effect must be a non-empty abstract id",
        "lanes[1]: effect must be a non-empty abstract id",
        "lanes[1]: class must be a non-empty neutral name"}},
      {"scope spellings as classes",
       R"({"lanes":[{"id":"a","effects":["e"],"classes":["class:x","secret:y","class:"]}]})",
       {R"(lanes[0]: class "class:x" names the bare class ("x"), not the contract scope spelling)",
        R"(lanes[0]: class "secret:y" names the bare class ("secret:y"), not the contract scope spelling)",
        R"(lanes[0]: class "class:" names the bare class (""), not the contract scope spelling)"}},
      {"laws in order",
       R"({"prefer":"x","lanes":[{"id":"","classes":[" "]},{"id":"b","effects":["e"]},)"
       R"({"id":"b","effects":[""]}]})",
       {R"(unknown prefer "x" (local, order))", "lanes[0]: lane id is required",
        "lanes[0]: a lane must cover at least one abstract effect",
        "lanes[0]: class must be a non-empty neutral name", R"(lanes[2]: duplicate lane id "b")",
        "lanes[2]: effect must be a non-empty abstract id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRegistry(c.json);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ValidateRegistry(*r), c.want);
  }
}

TEST(Registry, PreferenceAndRoundTrip) {
  auto r = ParseRegistry(R"({"name":"home","lanes":[{"id":"a","effects":["llm.infer"]}]})");
  ASSERT_TRUE(r) << r.error().message();
  Preference p = r->Preference();
  EXPECT_EQ(p.Prefer, "local");
  EXPECT_FALSE(p.DenyEgress);
  EXPECT_EQ(encode(toJSON(*r)), R"({"name":"home","lanes":[{"id":"a","effects":["llm.infer"]}]})");
  EXPECT_EQ(encode(toJSON(p)), R"({"prefer":"local"})");

  auto order = ParseRegistry(R"({"prefer":"order","denyEgress":true})");
  ASSERT_TRUE(order);
  EXPECT_EQ(order->Preference().Prefer, "order");
  EXPECT_TRUE(order->Preference().DenyEgress);
  EXPECT_EQ(encode(toJSON(*order)), R"({"prefer":"order","denyEgress":true,"lanes":null})");
  EXPECT_EQ(encode(toJSON(Preference{})), "{}");

  Registry empty;
  empty.Lanes.emplace();
  EXPECT_EQ(encode(toJSON(empty)), R"({"lanes":[]})");
  Offer full{"cloud", {"llm.infer"}, {"vision"}, true, "there"};
  EXPECT_EQ(encode(toJSON(full)),
            R"({"id":"cloud","effects":["llm.infer"],"classes":["vision"],"egress":true,)"
            R"("where":"there"})");
}

TEST(Registry, StrictReading) {
  struct Case {
    std::string json;
    std::string want;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"null", ""},
      {" {\"lanes\":[]} \n\t", ""},
      {R"({"Name":"x","LANES":[{"ID":"a","Effects":["e"]}]})", ""},
      {R"({"lanes":[{"id":"a","timeout":1}]})",
       R"(lane table does not parse: json: unknown field "lanes[0].timeout")"},
      {R"({"extra":true})", R"(lane table does not parse: json: unknown field "extra")"},
      {R"({"lanes":{}})",
       R"(lane table does not parse: json: cannot unmarshal object into field "lanes" of type []Offer)"},
      {"{} {}", "lane table does not parse: trailing content after the document"},
      {"{}\n}", "lane table does not parse: trailing content after the document"},
      {"{}]", "lane table does not parse: trailing content after the document"},
      {"", "lane table does not parse: unexpected end of JSON input"},
      {"[]", "lane table does not parse: json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = ParseRegistry(c.json);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto cased = ParseRegistry(R"({"Name":"x","LANES":[{"ID":"a","Effects":["e"]}]})");
  ASSERT_TRUE(cased);
  EXPECT_EQ(cased->Name, "x");
  ASSERT_TRUE(cased->Lanes);
  EXPECT_EQ((*cased->Lanes)[0].ID, "a");
}

}  // namespace
}  // namespace core::lane
