#include "runner/internal/importer/resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace runner::importer {
namespace {

Node sym(const std::string& id, std::vector<std::string> doors = {}, bool expanded = true,
         const std::string& lang = "go") {
  return {.id = id,
          .level = "sym",
          .path = "a.go",
          .name = id,
          .lang = lang,
          .status = "unmapped",
          .why = "not expanded",
          .doors = std::move(doors),
          .expanded = expanded};
}

Node ofLevel(const std::string& id, const std::string& level, bool expanded = true) {
  Node n = sym(id, {}, expanded);
  n.level = level;
  return n;
}

Edge uses(const std::string& from, const std::string& to) { return {from, to, "uses"}; }
Edge holds(const std::string& from, const std::string& to) { return {from, to, "contains"}; }

struct Verdict {
  std::string status, why;
  bool nonDet = false;
  bool operator==(const Verdict&) const = default;
};

void PrintTo(const Verdict& v, std::ostream* os) {
  *os << v.status << " / " << v.why << (v.nonDet ? " / nondet" : "");
}

std::unordered_map<std::string, Verdict> resolve(
    const std::vector<Node>& nodes, const std::vector<Edge>& edges,
    const std::unordered_map<std::string, Status>& decided = {}) {
  auto out = Resolve(nodes, edges, decided);
  EXPECT_EQ(out.size(), nodes.size());
  std::unordered_map<std::string, Verdict> got;
  for (const auto& n : out) got[n.id] = {n.status, n.why, n.nonDet};
  return got;
}

TEST(Resolve, EmptyMap) { EXPECT_TRUE(Resolve({}, {}, {}).empty()); }

TEST(Resolve, NotExpandedWithoutDoorsIsUnmappedWhateverItsEdges) {
  auto got = resolve({sym("a", {}, false), sym("b")}, {uses("a", "b"), holds("a", "b")});
  EXPECT_EQ(got["a"], (Verdict{"unmapped", "not expanded"}));
}

TEST(Resolve, CopiesEverythingElseAndLeavesTheInput) {
  Node n = sym("a", {"os"});
  n.nonDet = true;
  n.unknowns = {"x"};
  n.line = 9;
  std::vector<Node> in = {n};
  auto out = Resolve(in, {}, {});
  EXPECT_EQ(in[0], n);
  Node want = n;
  want.status = "effect";
  want.why = "door: os";
  want.nonDet = false;
  EXPECT_EQ(out[0], want);
}

TEST(Resolve, PureDecisionHoldsAndStopsTheSpread) {
  auto got = resolve({sym("a"), sym("n", {"net/http.Get"})}, {uses("a", "n")}, {{"n", "pure"}});
  EXPECT_EQ(got["n"], (Verdict{"pure", "decision"}));
  EXPECT_EQ(got["a"], (Verdict{"pure", "no door in its closure"}));
}

TEST(Resolve, EffectDecisionSpreadsToUsers) {
  auto got =
      resolve({sym("a"), sym("n")}, {uses("a", "n")}, {{"n", "effect"}, {"ghost", "effect"}});
  EXPECT_EQ(got["n"], (Verdict{"effect", "decision"}));
  EXPECT_EQ(got["a"], (Verdict{"effect", "calls n"}));
  EXPECT_FALSE(got.contains("ghost"));
}

TEST(Resolve, DoorSeeds) {
  struct Case {
    std::vector<std::string> doors;
    std::string lang;
    Verdict want;
  } cases[] = {
      {{"os.ReadFile", "time.Now"}, "go", {"effect", "door: os.ReadFile", false}},
      {{"time.Now", "os.ReadFile"}, "go", {"effect", "door: time.Now", true}},
      {{"fmt.Println"}, "go", {"effect", "door: fmt.Println", false}},
      {{"console.log"}, "ts", {"effect", "door: console.log", false}},
      {{"x.Unknown", "crypto/rand.Read"}, "go", {"effect", "door: crypto/rand.Read", true}},
      {{"Math.random"}, "python", {"effect", "door: Math.random", false}},
  };
  for (const auto& c : cases) {
    auto got = resolve({sym("s", c.doors, true, c.lang)}, {});
    EXPECT_EQ(got["s"], c.want) << c.doors.front();
  }
}

TEST(Resolve, NonDeterminismFollowsTheChain) {
  std::vector<Node> nodes = {sym("A", {}, true, "ts"), sym("B", {}, true, "ts"),
                             sym("C", {"Math.random"}, true, "ts")};
  std::vector<Edge> edges = {uses("A", "B"), uses("B", "C")};
  auto got = resolve(nodes, edges);
  EXPECT_EQ(got["C"], (Verdict{"effect", "door: Math.random", true}));
  EXPECT_EQ(got["B"], (Verdict{"effect", "calls C", true}));
  EXPECT_EQ(got["A"], (Verdict{"effect", "calls B", true}));

  nodes[0].doors = {"fetch"};
  got = resolve(nodes, edges);
  EXPECT_EQ(got["A"], (Verdict{"effect", "door: fetch", true}));
}

TEST(Resolve, CyclesEnd) {
  auto got = resolve({sym("a"), sym("b")}, {uses("a", "b"), uses("b", "a")});
  EXPECT_EQ(got["a"], (Verdict{"pure", "no door in its closure"}));
  EXPECT_EQ(got["b"], (Verdict{"pure", "no door in its closure"}));

  got = resolve({sym("a", {"time.Now"}), sym("b")}, {uses("a", "b"), uses("b", "a")});
  EXPECT_EQ(got["a"], (Verdict{"effect", "door: time.Now", true}));
  EXPECT_EQ(got["b"], (Verdict{"effect", "calls a", true}));
}

TEST(Resolve, DefaultReasons) {
  Node dyn = sym("dyn");
  dyn.dynamic = true;
  Node dynU = sym("dynU");
  dynU.dynamic = true;
  dynU.unknowns = {"p.Q"};
  auto got = resolve({sym("lazy", {}, false), dyn, dynU, ofLevel("pkg:go:.", "pkg"),
                      ofLevel("file:a.go", "file"), ofLevel("pkg:go:x", "pkg", false)},
                     {});
  EXPECT_EQ(got["lazy"], (Verdict{"unmapped", "not expanded"}));
  EXPECT_EQ(got["dyn"], (Verdict{"unmapped", "dynamic dispatch"}));
  EXPECT_EQ(got["dynU"],
            (Verdict{"unmapped", "calls p.Q — not a known door, and not vouched for"}));
  EXPECT_EQ(got["pkg:go:."], (Verdict{"unmapped", "expanded into nothing"}));
  EXPECT_EQ(got["file:a.go"], (Verdict{"pure", "no door in its closure"}));
  EXPECT_EQ(got["pkg:go:x"], (Verdict{"unmapped", "not expanded"}));
}

TEST(Resolve, UseClosure) {
  auto got = resolve({sym("a"), sym("b"), sym("c")},
                     {uses("a", "b"), uses("b", "sym:lib/x.go#Y"), uses("c", "a")});
  EXPECT_EQ(got["b"], (Verdict{"unmapped", "calls sym:lib/x.go#Y, which is not on the map"}));
  EXPECT_EQ(got["a"], (Verdict{"unmapped", "calls unmapped b"}));
  EXPECT_EQ(got["c"], (Verdict{"unmapped", "calls unmapped a"}));

  // A decided pure node is not questioned.
  got = resolve({sym("a"), sym("b")}, {uses("a", "b"), uses("b", "gone")}, {{"b", "pure"}});
  EXPECT_EQ(got["a"], (Verdict{"pure", "no door in its closure"}));
}

TEST(Resolve, UseClosureBlamesWhatIsUnmappedWhenItLooks) {
  // z is visited after a within the first pass, so a blames the callee that was unmapped then.
  auto got = resolve({sym("a"), sym("lazy", {}, false), sym("z")},
                     {uses("a", "z"), uses("a", "lazy"), uses("z", "missing")});
  EXPECT_EQ(got["a"], (Verdict{"unmapped", "calls unmapped lazy"}));
  EXPECT_EQ(got["z"], (Verdict{"unmapped", "calls missing, which is not on the map"}));
}

TEST(Resolve, ContainmentClosure) {
  std::vector<Node> nodes = {ofLevel("file:a.go", "file"), ofLevel("pkg:go:.", "pkg"),
                             sym("sym:a.go#F", {"os"})};
  std::vector<Edge> edges = {holds("pkg:go:.", "file:a.go"), holds("file:a.go", "sym:a.go#F")};
  auto got = resolve(nodes, edges);
  EXPECT_EQ(got["file:a.go"], (Verdict{"unmapped", "holds the effect sym:a.go#F"}));
  EXPECT_EQ(got["pkg:go:."], (Verdict{"unmapped", "holds unproven file:a.go"}));

  got = resolve({ofLevel("pkg:go:.", "pkg"), ofLevel("file:b.go", "file"),
                 ofLevel("file:c.go", "file", false)},
                {holds("pkg:go:.", "file:b.go"), holds("pkg:go:.", "file:c.go"),
                 holds("pkg:go:.", "file:gone.go")});
  EXPECT_EQ(got["pkg:go:."], (Verdict{"unmapped", "holds unproven file:c.go"}));

  got = resolve({ofLevel("pkg:go:.", "pkg")}, {holds("pkg:go:.", "file:gone.go")});
  EXPECT_EQ(got["pkg:go:."], (Verdict{"unmapped", "holds file:gone.go, which is not on the map"}));
}

TEST(Resolve, ContainmentDoesNotFeedBackIntoUses) {
  auto got = resolve({sym("a"), ofLevel("pkg:go:p", "pkg"), ofLevel("file:p/x.go", "file", false)},
                     {uses("a", "pkg:go:p"), holds("pkg:go:p", "file:p/x.go")});
  EXPECT_EQ(got["pkg:go:p"], (Verdict{"unmapped", "holds unproven file:p/x.go"}));
  EXPECT_EQ(got["a"], (Verdict{"pure", "no door in its closure"}));
}

TEST(Resolve, OtherEdgeKindsAreIgnored) {
  auto got = resolve({sym("a"), sym("b", {"os"})}, {{"a", "b", "imports"}});
  EXPECT_EQ(got["a"], (Verdict{"pure", "no door in its closure"}));
}

TEST(DynamicReason, Table) {
  struct Case {
    std::vector<std::string> unknowns;
    std::string want;
  } cases[] = {
      {{}, "dynamic dispatch"},
      {{"a.b", "c.d"}, "calls a.b, c.d — not a known door, and not vouched for"},
      {{"a.b", "c.d", "e.f"}, "calls a.b, c.d, e.f — not a known door, and not vouched for"},
      {{"a.b", "c.d", "e.f", "g.h"},
       "calls a.b, c.d, e.f and 1 more \xE2\x80\x94 not a known door, and not vouched for"},
  };
  for (const auto& c : cases) {
    Node n;
    n.unknowns = c.unknowns;
    EXPECT_EQ(dynamicReason(n), c.want);
  }
}

}  // namespace
}  // namespace runner::importer
