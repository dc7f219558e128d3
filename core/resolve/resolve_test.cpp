#include "core/resolve/resolve.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace core::resolve {
namespace {

model::Port port(std::string name, std::string type, bool required = true,
                 std::vector<model::Port> fields = {}) {
  model::Port p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Required = required;
  p.Fields = std::move(fields);
  return p;
}

model::BlockDef consumer(std::vector<model::Port> inputs) {
  model::BlockDef d;
  d.ID = "c";
  d.Inputs = std::move(inputs);
  return d;
}

TEST(ResolveTest, PortPathHoldsItsNamesInOrder) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"out"}, {""}, {"user", "id"}, {"a", "b", "c", "d"}};
  for (const auto& names : cases) {
    const std::string label = fmt::format("[{}]", fmt::join(names, ","));
    PortPath made;
    made.reserve(names.size());
    for (const auto& n : names) made.push_back(n);
    const PortPath taken(names);
    EXPECT_EQ(made, taken) << label;
    EXPECT_EQ(made, names) << label;
    EXPECT_EQ(static_cast<std::vector<std::string>>(made), names) << label;
    EXPECT_EQ(made.size(), names.size()) << label;
    EXPECT_EQ(made.empty(), names.empty()) << label;
    EXPECT_EQ(std::vector<std::string>(made.begin(), made.end()), names) << label;
    EXPECT_EQ(fmt::format("[{}]", fmt::join(made, ",")), label);
    // Copies are whole and apart; what a path is moved from is left empty.
    PortPath copy = made;
    EXPECT_EQ(copy, made) << label;
    PortPath assigned{"x", "y", "z"};
    assigned = copy;
    EXPECT_EQ(assigned, names) << label;
    copy.push_back("more");
    EXPECT_EQ(made, names) << label;
    EXPECT_EQ(copy.size(), names.size() + 1) << label;
    PortPath moved = std::move(copy);
    EXPECT_TRUE(copy.empty()) << label;
    EXPECT_EQ(moved.back(), "more") << label;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty()) << label;
    EXPECT_EQ(assigned.size(), names.size() + 1) << label;
    if (!names.empty()) {
      EXPECT_EQ(made.front(), names.front()) << label;
      EXPECT_EQ(made.back(), names.back()) << label;
    }
    // A path differs from every other case, however its names would join.
    for (const auto& other : cases) {
      if (other != names) {
        EXPECT_FALSE(made == other) << label;
      }
    }
  }
  EXPECT_FALSE(PortPath{} == PortPath{""});
  EXPECT_EQ((PortPath{"user", "id"}), (std::vector<std::string>{"user", "id"}));
}

struct Case {
  std::string name;
  std::vector<Producer> producers;
  model::Port input;
  std::string wiring;  // JSON
};

TEST(ResolveTest, Wiring) {
  const Producer p{"p", {port("x", "T"), port("y", "T")}};
  const Producer user{"p", {port("user", "User", true, {port("id", "U"), port("name", "S")})}};
  const Producer pd{"p", {port("doc", "D")}};
  const Producer qd{"q", {port("doc", "D")}};
  const std::vector<Case> cases = {
      {"exact name",
       {p},
       port("x", "T"),
       R"j({"consumer":"c","matches":[{"input":"x","from":"p","path":["x"],"type":"T"}],"gaps":[]})j"},
      {"ambiguous by type",
       {p},
       port("z", "T"),
       R"j({"consumer":"c","matches":[],"gaps":[{"input":"z","type":"T","reason":"ambiguous seam: 2 outputs of type T (p.x, p.y) — rename one for an exact name+type match"}]})j"},
      {"nested path",
       {user},
       port("id", "U"),
       R"j({"consumer":"c","matches":[{"input":"id","from":"p","path":["user","id"],"type":"U"}],"gaps":[]})j"},
      {"ambiguous by name, optional",
       {pd, qd},
       port("doc", "D", false),
       R"j({"consumer":"c","matches":[],"gaps":[{"input":"doc","type":"D","reason":"ambiguous seam: 2 outputs named doc of type D (p.doc, q.doc)"}]})j"},
      {"no producer, required",
       {p},
       port("n", "N"),
       R"j({"consumer":"c","matches":[],"gaps":[{"input":"n","type":"N","reason":"no producer output exposes type N"}]})j"},
      {"no producer, optional",
       {p},
       port("n", "N", false),
       R"j({"consumer":"c","matches":[],"gaps":[]})j"},
  };
  for (const auto& c : cases) {
    Wiring w = Resolve(c.producers, consumer({c.input}));
    EXPECT_EQ(base::json::encodeLineLiteral(toJSON(w)), c.wiring + "\n") << c.name;
    // The scan gives what the index gives.
    std::vector<Candidate> all;
    for (const auto& pr : c.producers) {
      auto f = flatten(pr);
      all.insert(all.end(), f.begin(), f.end());
    }
    Outcome o = bestMatch(all, c.input);
    if (!w.Gaps.empty()) {
      EXPECT_EQ(o.Reason, w.Gaps[0].Reason) << c.name;
    }
    EXPECT_EQ(o.Matched.has_value(), !w.Matches.empty()) << c.name;
    // So does the graph's wirer over the same producers as blocks.
    std::vector<model::BlockDef> defs;
    for (const auto& pr : c.producers) {
      model::BlockDef d;
      d.ID = pr.BlockID;
      d.Outputs = pr.Outputs;
      defs.push_back(std::move(d));
    }
    std::vector<const model::BlockDef*> ptrs;
    for (const auto& d : defs) ptrs.push_back(&d);
    EXPECT_EQ(toJSON(GraphWirer().wire(ptrs, consumer({c.input}))), toJSON(w)) << c.name;
  }
}

// One wirer over block after block gives what Resolve gives each, nested fields and reasons
// included.
TEST(ResolveTest, GraphWirerIsResolve) {
  const std::vector<Producer> producers = {
      {"p",
       {port("a", "A", true, {port("b", "B", true, {port("c", "C"), port("t", "T")})}),
        port("d", "T")}},
      {"q", {port("t", "T"), port("r", "Rec", false, {port("b", "B"), port("z", "T")})}},
      {"e", {}},
      {"s", {port("t", "T")}},
  };
  std::vector<model::BlockDef> defs;
  for (const auto& pr : producers) {
    model::BlockDef d;
    d.ID = pr.BlockID;
    d.Outputs = pr.Outputs;
    defs.push_back(std::move(d));
  }
  const std::vector<model::Port> inputs = {
      port("c", "C"), port("x", "C"),   port("b", "B"), port("t", "T"),        port("z", "T"),
      port("y", "T"), port("r", "Rec"), port("n", "N"), port("n", "N", false), port("d", "T")};
  GraphWirer wirer;
  // Every run of producers, so the wirer's buffers are reused over lists long and short.
  for (size_t first = 0; first < defs.size(); ++first) {
    for (size_t last = first; last <= defs.size(); ++last) {
      std::vector<Producer> some(producers.begin() + first, producers.begin() + last);
      std::vector<const model::BlockDef*> ptrs;
      for (size_t i = first; i < last; ++i) ptrs.push_back(&defs[i]);
      EXPECT_EQ(base::json::encode(toJSON(wirer.wire(ptrs, consumer(inputs)))),
                base::json::encode(toJSON(Resolve(some, consumer(inputs)))))
          << first << ".." << last;
    }
  }
}

TEST(ResolveTest, BlockWithoutInputs) {
  model::BlockDef d;
  d.ID = "lonely";
  EXPECT_EQ(base::json::encode(toJSON(Resolve({}, d))),
            R"({"consumer":"lonely","matches":[],"gaps":[]})");
}

TEST(ResolveTest, FlattenIsDepthFirst) {
  Producer p{"p", {port("a", "A", true, {port("b", "B", true, {port("c", "C")})}), port("d", "D")}};
  std::vector<std::string> labels;
  for (const auto& c : flatten(p)) labels.push_back(c.Label());
  EXPECT_EQ(labels, (std::vector<std::string>{"p.a", "p.a.b", "p.a.b.c", "p.d"}));
}

TEST(ResolveTest, LongCandidateListsAreCut) {
  Index index;
  for (int i = 0; i < 30; ++i) index.add(Producer{fmt::format("b{:02}", i), {port("out", "T")}});
  Outcome o = index.best(port("out", "T"));
  EXPECT_TRUE(o.Reason.starts_with("ambiguous seam: 30 outputs named out of type T (b00.out, "))
      << o.Reason;
  EXPECT_TRUE(o.Reason.ends_with("b19.out, … and 10 more)")) << o.Reason;
}

TEST(ResolveTest, GraphProducersAreUsesTargets) {
  model::BlockDef a;
  a.ID = "a";
  a.Outputs = std::vector<model::Port>{port("v", "T")};
  model::BlockDef b;
  b.ID = "b";
  b.Outputs = std::vector<model::Port>{port("v", "T")};
  model::BlockDef c;
  c.ID = "c";
  c.Inputs = std::vector<model::Port>{port("v", "T")};
  c.Refs = std::vector<model::BlockRef>{
      {"contains", "b", ""}, {"uses", "ghost", ""}, {"uses", "a", ""}, {"uses", "a", ""}};
  model::BlockGraph g;
  g.Blocks = std::vector<model::BlockDef>{a, b, c};
  auto ws = ResolveGraph(g);
  ASSERT_EQ(ws.size(), 3u);
  ASSERT_EQ(ws[2].Matches.size(), 1u);
  EXPECT_EQ(ws[2].Matches[0].From, "a");
  EXPECT_TRUE(ws[2].Gaps.empty());
}

}  // namespace
}  // namespace core::resolve
