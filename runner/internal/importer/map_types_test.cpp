#include "runner/internal/importer/map_types.h"

#include <gtest/gtest.h>

namespace runner::importer {
namespace {

namespace json = base::json;

TEST(NodeID, Table) {
  struct Case {
    const char *level, *path, *extra, *want;
  } cases[] = {
      {"pkg", ".", "go", "pkg:go:."},
      {"pkg", "web\\app", "ts", "pkg:ts:web/app"},
      {"pkg", ".", "", "pkg::."},
      {"file", "src/main.go", "", "file:src/main.go"},
      {"file", "src\\main.go", "ignored", "file:src/main.go"},
      {"sym", "src/main.go", "main", "sym:src/main.go#main"},
      {"sym", "a\\b.go", "T\\x", "sym:a/b.go#T\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeID(c.level, c.path, c.extra), c.want) << c.path;
}

TEST(LangForPath, IsTheLanguageTable) {
  EXPECT_EQ(LangForPath("web/App.tsx"), "ts");
  EXPECT_EQ(LangForPath("Makefile"), "");
}

TEST(NodeJSON, KeyOrderAndOmissions) {
  Node bare{.id = "pkg::.", .level = "pkg", .path = ".", .status = "unmapped"};
  EXPECT_EQ(json::encode(toJSON(bare)),
            R"({"id":"pkg::.","level":"pkg","path":".","status":"unmapped","why":""})");

  Node full{.id = "sym:a.go#F",
            .level = "sym",
            .path = "a.go",
            .name = "F",
            .lang = "go",
            .status = "effect",
            .why = "door: os",
            .doors = {"os"},
            .nonDet = true,
            .dynamic = true,
            .expanded = true,
            .unknowns = {"x.Y"},
            .line = 3,
            .character = 7};
  EXPECT_EQ(json::encode(toJSON(full)),
            R"({"id":"sym:a.go#F","level":"sym","path":"a.go","name":"F","lang":"go",)"
            R"("status":"effect","why":"door: os","doors":["os"],"nonDet":true,"dynamic":true,)"
            R"("expanded":true,"unknowns":["x.Y"],"line":3,"char":7})");
  auto back = nodeFromJSON(toJSON(full));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
}

TEST(NodeJSON, WrongTypeIsAnError) {
  auto v = json::parse(R"({"id":"x","line":1.5})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(nodeFromJSON(*v));
}

TEST(MapJSON, EmptyMapWritesListsAndLeavesOutTheRest) {
  Map m{.root = "/r"};
  EXPECT_EQ(
      json::encode(toJSON(m)),
      R"({"root":"/r","nodes":[],"edges":[],"progress":{"total":0,"mapped":0,"unmapped":0}})");
}

TEST(MapJSON, OrphansCarryAllFiveCapitalisedKeys) {
  Map m{.root = "r", .truncated = 2};
  m.orphans.push_back(Decision{.node = "file:x", .side = "pure"});
  m.edges.push_back(Edge{.from = "a", .to = "b", .kind = "uses"});
  EXPECT_EQ(
      json::encode(toJSON(m)),
      R"({"root":"r","nodes":[],"edges":[{"from":"a","to":"b","kind":"uses"}],)"
      R"("progress":{"total":0,"mapped":0,"unmapped":0},)"
      R"("orphans":[{"Node":"file:x","Side":"pure","Why":"","By":"","At":""}],"truncated":2})");
}

TEST(DecisionJSON, KeysReadWithoutRegardToCase) {
  auto v = json::parse(R"({"node":"file:a","SIDE":"effect","Why":"w","bY":"me","at":"now"})");
  ASSERT_TRUE(v);
  auto d = decisionFromJSON(*v);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, (Decision{"file:a", "effect", "w", "me", "now"}));

  auto bad = json::parse(R"({"Node":7})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(decisionFromJSON(*bad));
}

TEST(GroupJSON, PackagesNullUntilSetAndEmptyListWhenSet) {
  Group g{.name = "core", .does = "d"};
  EXPECT_EQ(json::encode(toJSON(g)), R"({"name":"core","does":"d","packages":null})");
  g.packages.emplace();
  g.outward = {"net"};
  EXPECT_EQ(json::encode(toJSON(g)),
            R"({"name":"core","does":"d","packages":[],"outward":["net"]})");
}

TEST(Survey, HoldsEachEdgeTripleOnce) {
  Survey s;
  s.addEdge({"a", "b", "uses"});
  s.addEdge({"a", "b", "uses"});
  s.addEdge({"a", "b", "contains"});
  s.addNode({.id = "a", .name = "first"});
  s.addNode({.id = "a", .name = "second"});
  EXPECT_EQ(s.edges.size(), 2u);
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes.at("a").name, "second");
}

}  // namespace
}  // namespace runner::importer
