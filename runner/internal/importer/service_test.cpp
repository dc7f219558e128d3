#include "runner/internal/importer/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/fs.h"
#include "runner/internal/importer/decisions.h"
#include "runner/internal/importer/map_file.h"
#include "tests/support/tempdir.h"

namespace runner::importer {
namespace service_test {

base::Context bg() { return base::Context::background(); }

class scriptedProbe : public Probe {
 public:
  using Fn = std::function<base::Result<Expansion>(const Node&)>;
  scriptedProbe(std::string lang, Fn fn) : lang_(std::move(lang)), fn_(std::move(fn)) {}
  std::vector<Door> Doors() const override { return DoorsFor(lang_); }
  base::Result<Expansion> Expand(const base::Context&, const std::string&,
                                 const Node& node) override {
    calls++;
    return fn_(node);
  }
  std::string Lang() const override { return lang_; }
  int calls = 0;

 private:
  std::string lang_;
  Fn fn_;
};

Node fileNode(const std::string& path) {
  Node n;
  n.id = NodeID(kLevelFile, path, "");
  n.level = std::string(kLevelFile);
  n.path = path;
  n.lang = "go";
  n.status = std::string(kUnmapped);
  n.why = "not expanded";
  return n;
}

Node symNode(const std::string& path, const std::string& name) {
  Node n = fileNode(path);
  n.id = NodeID(kLevelSym, path, name);
  n.level = std::string(kLevelSym);
  n.name = name;
  return n;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    write("go.mod", "module example.com/m\n");
    write("main.go", "package main\n");
  }
  void write(const std::string& rel, const std::string& data) {
    std::string p = base::fs::join(root_, rel);
    std::filesystem::create_directories(base::fs::dirName(p));
    ASSERT_TRUE(base::fs::writeFileAtomic(p, data, 0644));
  }
  std::unique_ptr<Service> service(std::vector<ProbePtr> probes = {}) {
    return NewService(NewRegistry(probes));
  }
  static const Node* find(const Map& m, const std::string& id) {
    for (const auto& n : m.nodes) {
      if (n.id == id) return &n;
    }
    return nullptr;
  }
  static bool hasEdge(const Map& m, const std::string& from, const std::string& to) {
    for (const auto& e : m.edges) {
      if (e.from == from && e.to == to) return true;
    }
    return false;
  }
  // The probe of "go": a package gives its files, a file its symbols.
  std::shared_ptr<scriptedProbe> goProbe() {
    return std::make_shared<scriptedProbe>("go", [](const Node& n) -> base::Result<Expansion> {
      Expansion x;
      if (n.level == kLevelPkg) {
        x.nodes.push_back(fileNode("main.go"));
        x.edges.push_back(Edge{n.id, "file:main.go", std::string(kContains)});
      } else if (n.level == kLevelFile) {
        x.nodes.push_back(symNode(n.path, "main"));
        x.edges.push_back(Edge{n.id, "sym:main.go#main", std::string(kContains)});
      }
      return x;
    });
  }

  testsupport::TempDir tmp_{"vemora-service"};
  std::string root_;
};

TEST_F(ServiceTest, FirstCurrentImportsAndRestartRestoresWithoutWriting) {
  auto svc = service({goProbe()});
  auto m = svc->Current(bg(), root_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->root, root_);
  const Node* pkg = find(*m, "pkg:go:.");
  ASSERT_NE(pkg, nullptr);
  EXPECT_EQ(pkg->status, kUnmapped);
  EXPECT_EQ(pkg->why, "not expanded");
  EXPECT_EQ(m->progress.total, static_cast<int64_t>(m->nodes.size()));
  ASSERT_TRUE(std::filesystem::exists(mapPath(root_)));

  ASSERT_TRUE(svc->Expand(bg(), root_, "pkg:go:."));
  ASSERT_TRUE(svc->Expand(bg(), root_, "file:main.go"));
  // An hour back, so that a rewrite shows in the time however coarse the file system's clock.
  auto before = std::filesystem::last_write_time(mapPath(root_)) - std::chrono::hours(1);
  std::filesystem::last_write_time(mapPath(root_), before);
  auto size = std::filesystem::file_size(mapPath(root_));

  auto again = service();
  auto r = again->Current(bg(), root_);
  ASSERT_TRUE(r);
  ASSERT_NE(find(*r, "sym:main.go#main"), nullptr);
  EXPECT_TRUE(find(*r, "file:main.go")->expanded);
  EXPECT_EQ(std::filesystem::last_write_time(mapPath(root_)), before);
  EXPECT_EQ(std::filesystem::file_size(mapPath(root_)), size);

  // A fresh import drops what the expansions added.
  auto fresh = again->Import(bg(), root_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(find(*fresh, "sym:main.go#main"), nullptr);
  EXPECT_EQ(fresh->truncated, 0);
  auto stored = loadSurvey(root_);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->nodes.contains("sym:main.go#main"));
}

TEST_F(ServiceTest, ExpansionIsCappedAndEdgesToDroppedNodesAreLeftOut) {
  auto probe = std::make_shared<scriptedProbe>("go", [](const Node& n) -> base::Result<Expansion> {
    Expansion x;
    for (int i = 0; i < 501; ++i) {
      std::string path = "f" + std::to_string(1000 + i) + ".go";
      x.nodes.push_back(fileNode(path));
      x.edges.push_back(Edge{n.id, "file:" + path, std::string(kContains)});
    }
    return x;
  });
  auto svc = service({probe});
  ASSERT_TRUE(svc->Current(bg(), root_));
  auto m = svc->Expand(bg(), root_, "pkg:go:.");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->truncated, 1);
  EXPECT_NE(find(*m, "file:f1499.go"), nullptr);
  EXPECT_EQ(find(*m, "file:f1500.go"), nullptr);
  EXPECT_TRUE(hasEdge(*m, "pkg:go:.", "file:f1499.go"));
  EXPECT_FALSE(hasEdge(*m, "pkg:go:.", "file:f1500.go"));
  EXPECT_TRUE(find(*m, "pkg:go:.")->expanded);

  m = svc->Expand(bg(), root_, "pkg:go:.");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->truncated, 2);
  EXPECT_EQ(loadSurvey(root_)->truncated, 2);
}

TEST_F(ServiceTest, EdgeToDroppedNodeAlreadyOnTheMapIsKept) {
  auto probe = std::make_shared<scriptedProbe>("go", [](const Node& n) -> base::Result<Expansion> {
    Expansion x;
    for (int i = 0; i < 500; ++i) x.nodes.push_back(fileNode("a" + std::to_string(1000 + i)));
    x.nodes.push_back(fileNode("main.go"));
    x.edges.push_back(Edge{n.id, "file:main.go", std::string(kUses)});
    return x;
  });
  auto other = goProbe();
  auto svc = service({probe});
  ASSERT_TRUE(svc->Current(bg(), root_));
  // The file is on the map before the large expansion through a first small one.
  {
    auto small = service({other});
    ASSERT_TRUE(small->Current(bg(), root_));
    ASSERT_TRUE(small->Expand(bg(), root_, "pkg:go:."));
  }
  svc = service({probe});
  auto m = svc->Expand(bg(), root_, "pkg:go:.");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->truncated, 1);
  EXPECT_TRUE(hasEdge(*m, "pkg:go:.", "file:main.go"));
}

TEST_F(ServiceTest, ReexpandingAPackageKeepsExpandedFiles) {
  auto probe = goProbe();
  auto svc = service({probe});
  ASSERT_TRUE(svc->Current(bg(), root_));
  ASSERT_TRUE(svc->Expand(bg(), root_, "pkg:go:."));
  ASSERT_TRUE(svc->Expand(bg(), root_, "file:main.go"));
  auto m = svc->Expand(bg(), root_, "pkg:go:.");
  ASSERT_TRUE(m);
  EXPECT_TRUE(find(*m, "file:main.go")->expanded);
  EXPECT_NE(find(*m, "sym:main.go#main"), nullptr);
}

TEST_F(ServiceTest, MissingOrFailingProbeAnswersTheMap) {
  auto failing = std::make_shared<scriptedProbe>(
      "go", [](const Node&) -> base::Result<Expansion> { return base::fail(base::Error("boom")); });
  auto svc = service({failing});
  ASSERT_TRUE(svc->Current(bg(), root_));
  auto m = svc->Expand(bg(), root_, "pkg:go:.");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(find(*m, "pkg:go:.")->expanded);
  EXPECT_EQ(find(*m, "pkg:go:.")->why, "expansion failed: boom");
  auto again = svc->Current(bg(), root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(find(*again, "pkg:go:.")->why, "expansion failed: boom")
      << "the reason stays until an expansion succeeds";
  EXPECT_EQ(failing->calls, 1);

  auto none = service();
  m = none->Expand(bg(), root_, "pkg:go:.");  // restores first
  ASSERT_TRUE(m);
  EXPECT_EQ(find(*m, "pkg:go:.")->why, "no probe for language go");

  auto missing = svc->Expand(bg(), root_, "pkg:go:nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(node "pkg:go:nowhere" is not on the map)");
}

TEST_F(ServiceTest, DecisionsAndOrphans) {
  ASSERT_TRUE(service()->Current(bg(), root_));
  // A restart: the map file is there, no survey is held yet. The decision is saved, and the
  // answer is the map it applies to.
  auto svc = service();
  auto m = svc->Decide(bg(), root_, "pkg:go:.", "pure", "mine", "me", "now");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(find(*m, "pkg:go:.")->status, kPure);
  EXPECT_EQ(find(*m, "pkg:go:.")->why, "decision");
  EXPECT_EQ(LoadDecisions(root_)->decisions.size(), 1u);

  ASSERT_TRUE(svc->Decide(bg(), root_, "pkg:go:gone", "effect", "", "", ""));
  m = svc->Decide(bg(), root_, "pkg:go:.", "effect", "second", "you", "later");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(find(*m, "pkg:go:.")->status, kEffect);
  auto file = LoadDecisions(root_);
  ASSERT_EQ(file->decisions.size(), 2u);
  EXPECT_EQ(file->decisions[0], (Decision{"pkg:go:.", "effect", "second", "you", "later"}));
  ASSERT_EQ(m->orphans.size(), 1u);
  EXPECT_EQ(m->orphans[0].node, "pkg:go:gone");
  EXPECT_EQ(m->progress.mapped, 1);

  auto maybe = svc->Decide(bg(), root_, "pkg:go:.", "maybe", "", "", "");
  ASSERT_FALSE(maybe);
  EXPECT_EQ(LoadDecisions(root_)->decisions, file->decisions);
}

TEST_F(ServiceTest, NodesAndEdgesComeSorted) {
  auto probe = std::make_shared<scriptedProbe>("go", [](const Node& n) -> base::Result<Expansion> {
    Expansion x;
    for (std::string p : {"z.go", "b.go", "m.go"}) {
      x.nodes.push_back(fileNode(p));
      x.edges.push_back(Edge{n.id, "file:" + p, std::string(kContains)});
    }
    x.edges.push_back(Edge{"file:b.go", "file:a.go", std::string(kUses)});
    return x;
  });
  auto svc = service({probe});
  ASSERT_TRUE(svc->Current(bg(), root_));
  auto m = svc->Expand(bg(), root_, "pkg:go:.");
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::is_sorted(m->nodes.begin(), m->nodes.end(),
                             [](const Node& a, const Node& b) { return a.id < b.id; }));
  EXPECT_TRUE(std::is_sorted(m->edges.begin(), m->edges.end(), edgeLess));
}

TEST(Service, GroupsByCleanedRootAndCloseOnce) {
  int closed = 0;
  auto svc = NewService(Registry{}, {WithCloser([&] { closed++; })});
  EXPECT_FALSE(svc->Groups("/src/app"));
  svc->SetGroups("/src/app/", {Group{"core", "does", std::nullopt, {}}});
  auto g = svc->Groups("/src//app");
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)[0].name, "core");
  svc->Close();
  svc->Close();
  svc.reset();
  EXPECT_EQ(closed, 1);
}

Node judged(std::string id, std::string level, std::string path, std::string status) {
  Node n;
  n.id = std::move(id);
  n.level = std::move(level);
  n.path = std::move(path);
  n.status = std::move(status);
  return n;
}

TEST(Project, FreshMapHasNoBlocks) {
  auto g = Project("import:repo", {judged("pkg:go:.", "pkg", ".", "unmapped")}, {});
  EXPECT_EQ(base::json::encode(core::model::toJSON(g)),
            R"({"id":"import:repo","root":"","blocks":null})");
}

TEST(Project, BlocksRefsAndRoot) {
  Node pkg = judged("pkg:go:web", "pkg", "web", "pure");
  Node app = judged("pkg:go:web/app", "pkg", "web/app", "pure");
  Node sym = judged("sym:web/x.go#Now", "sym", "web/x.go", "effect");
  sym.name = "Now";
  sym.lang = "go";
  sym.nonDet = true;
  sym.why = "door: time.Now";
  Node file = judged("file:src/main.go", "file", "src/main.go", "pure");
  Node loose = judged("file:x.go", "file", "x.go", "unmapped");
  std::vector<Edge> edges{{"pkg:go:web", "pkg:go:web/app", "contains"},
                          {"pkg:go:web", "file:x.go", "contains"},
                          {"pkg:go:web", "sym:absent", "uses"}};
  auto g = Project("import:r", {file, pkg, app, sym, loose}, edges);
  EXPECT_EQ(g.Root, "pkg:go:web");
  ASSERT_TRUE(g.Blocks);
  ASSERT_EQ(g.Blocks->size(), 4u);
  EXPECT_EQ((*g.Blocks)[0].Name, "main.go");
  EXPECT_EQ(base::json::encode(core::model::toJSON((*g.Blocks)[1])),
            R"({"id":"pkg:go:web","name":"web","version":"0.0.0-import","category":"resource",)"
            R"("kind":"repository","side":"pure","inputs":null,"outputs":null,)"
            R"("refs":[{"kind":"contains","to":"pkg:go:web/app"}],"cost":{"model":"free"},)"
            R"("metadata":{"import.lang":"","import.path":"web","import.why":""}})");
  EXPECT_EQ(base::json::encode(core::model::toJSON((*g.Blocks)[3])),
            R"({"id":"sym:web/x.go#Now","name":"Now","version":"0.0.0-import",)"
            R"("category":"logic","kind":"non-deterministic","side":"effect","inputs":null,)"
            R"("outputs":null,"refs":null,"cost":{"model":"free",)"
            R"("notes":"imported: cost not declared"},"metadata":{"import.lang":"go",)"
            R"("import.path":"web/x.go","import.why":"door: time.Now"}})");

  Node top = judged("pkg:go:.", "pkg", ".", "pure");
  g = Project("import:r", {top, pkg, app}, {});
  EXPECT_EQ(g.Root, "pkg:go:.");
  EXPECT_EQ(rootOf({app}, {{app.id, &app}}), "pkg:go:web/app");
}

TEST_F(ServiceTest, BlocksOfADecidedPackage) {
  auto svc = service();
  ASSERT_TRUE(svc->Current(bg(), root_));
  ASSERT_TRUE(svc->Decide(bg(), root_, "pkg:go:.", "pure", "", "", ""));
  auto g = svc->Blocks(bg(), root_);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ID, "import:" + base::fs::baseName(root_));
  EXPECT_EQ(g->Root, "pkg:go:.");
  ASSERT_TRUE(g->Blocks);
  EXPECT_EQ((*g->Blocks)[0].Cost.Notes, "");
  EXPECT_EQ((*g->Blocks)[0].Name, "example.com/m");
}

}  // namespace service_test
}  // namespace runner::importer
