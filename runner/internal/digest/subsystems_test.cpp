#include "runner/internal/digest/subsystems.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::digest {
namespace {

using importer::Edge;
using importer::Map;
using importer::Node;

// Answers with a fixed text and keeps the prompts it was given.
class scripted : public Summarizer {
 public:
  explicit scripted(std::string answer) : answer_(std::move(answer)) {}
  base::Result<std::string> Summarize(const base::Context&, const std::string& p) const override {
    prompts.push_back(p);
    return answer_;
  }
  mutable std::vector<std::string> prompts;

 private:
  std::string answer_;
};

Node node(std::string id, std::string level, std::string path, std::string lang = "",
          std::vector<std::string> doors = {}) {
  Node n;
  n.id = std::move(id);
  n.level = std::move(level);
  n.path = std::move(path);
  n.lang = std::move(lang);
  n.doors = std::move(doors);
  return n;
}

// Two packages out of path order, files and symbols carrying doors, uses of every level.
Map sample() {
  Map m;
  m.nodes = {
      node("pkg:go:web", "pkg", "web", "go"),
      node("pkg:go:.", "pkg", ".", "go", {"os.Getenv"}),
      node("pkg::docs", "pkg", "docs"),
      node("file:web/a.go", "file", "web/a.go", "go", {"net/http.Get"}),
      node("file:web/b.go", "file", "web/b.go", "go"),
      node("sym:web/b.go#Save", "sym", "web/b.go", "go", {"os.WriteFile", "net/http.Get"}),
  };
  m.edges = {
      {"pkg:go:web", "file:web/a.go", "contains"},
      {"pkg:go:web", "file:web/b.go", "contains"},
      {"pkg:go:web", "file:web/gone.go", "contains"},
      {"file:web/b.go", "sym:web/b.go#Save", "contains"},
      {"pkg:go:web", "pkg:go:.", "uses"},
      {"pkg:go:web", "pkg::docs", "uses"},
      {"pkg:go:web", "file:web/b.go", "uses"},
      {"pkg:go:web", "pkg:go:nowhere", "uses"},
      {"pkg:go:web", "sym:web/b.go#Save", "calls"},
  };
  return m;
}

TEST(Describe, FactsPerPackage) {
  std::vector<pkgFacts> facts = describe(sample());
  std::vector<pkgFacts> want = {
      {".", "go", 0, {}, {"os.Getenv"}},
      {"docs", "", 0, {}, {}},
      {"web", "go", 2, {".", "docs"}, {"net/http.Get", "os.WriteFile"}},
  };
  EXPECT_EQ(facts, want);
  EXPECT_EQ(doorsUnder(sample(), "file:web/b.go"),
            (std::vector<std::string>{"net/http.Get", "os.WriteFile"}));
}

TEST(Describe, AContainsCycleIsWalkedOnce) {
  Map m;
  m.nodes = {node("pkg:go:a", "pkg", "a", "go", {"d1"}), node("file:a/x.go", "file", "a/x.go")};
  m.edges = {{"pkg:go:a", "file:a/x.go", "contains"}, {"file:a/x.go", "pkg:go:a", "contains"}};
  EXPECT_EQ(doorsUnder(m, "pkg:go:a"), std::vector<std::string>{"d1"});
}

TEST(Subsystems, ThePromptLines) {
  scripted model("[]");
  auto got = Subsystems(base::Context::background(), model, sample());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  ASSERT_EQ(model.prompts.size(), 1u);
  const std::string& p = model.prompts[0];
  EXPECT_TRUE(p.starts_with("You are given the package structure of a repository"));
  const std::string tail =
      "\n\nRules:\n"
      "- Answer with a JSON array and nothing else. No prose, no markdown fence.\n"
      "- Each element: {\"name\": \"...\", \"does\": \"...\", \"packages\": [\"...\"], "
      "\"outward\": [\"...\"]}\n"
      "- \"does\" is one sentence, under 120 characters, about PURPOSE, not about file counts.\n"
      "- Use only package paths from the list below. Never invent one.\n"
      "- Every package belongs to exactly one group. Prefer 3-8 groups.\n"
      "- \"outward\" lists what that subsystem does that leaves the process, taken from\n"
      "  the doors listed below. Leave it empty when none were observed.\n"
      "\n"
      "Packages:\n"
      "- . (go, 0 files); doors: os.Getenv\n"
      "- docs (no recognised language, 0 files)\n"
      "- web (go, 2 files); depends on: ., docs; doors: net/http.Get, os.WriteFile\n";
  ASSERT_GE(p.size(), tail.size());
  EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
}

TEST(Subsystems, NoPackageNeverAsks) {
  scripted model("[]");
  Map m;
  m.nodes = {node("file:a.go", "file", "a.go", "go")};
  auto got = Subsystems(base::Context::background(), model, m);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(model.prompts.empty());
}

TEST(Subsystems, KeepsOnlyPackagesOfTheMap) {
  scripted model(
      "Here:\n```json\n["
      R"({"name":"Web","does":"Serves pages.","packages":[" web ","ghost"],"outward":["HTTP"],"x":1},)"
      R"({"name":"Ghost","does":"Nothing.","packages":["nowhere"]},)"
      R"({"name":"Base","does":"Roots.","packages":[".","docs"]})"
      "]\n```");
  auto got = Subsystems(base::Context::background(), model, sample());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "Web");
  EXPECT_EQ((*got)[0].does, "Serves pages.");
  EXPECT_EQ((*got)[0].packages, std::vector<std::string>{"web"});
  EXPECT_EQ((*got)[0].outward, std::vector<std::string>{"HTTP"});
  EXPECT_EQ((*got)[1].packages, (std::vector<std::string>{".", "docs"}));
}

TEST(Subsystems, AnswersThatAreNotGroups) {
  struct Case {
    std::string answer;
    std::string wantTail;
  };
  std::vector<Case> cases = {
      {"", "; it said: (nothing at all)"},
      {"I cannot   do\nthat.", "; it said: I cannot do that."},
      {R"({"name":"one"})", R"(; it said: {"name":"one"})"},
      {R"([{"name":3}])", R"(; it said: [{"name":3}])"},
  };
  for (const auto& c : cases) {
    scripted model(c.answer);
    auto got = Subsystems(base::Context::background(), model, sample());
    ASSERT_FALSE(got) << c.answer;
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with("the model did not answer with the JSON it was asked for ("))
        << msg;
    EXPECT_TRUE(msg.ends_with(c.wantTail)) << msg;
  }
}

}  // namespace
}  // namespace runner::digest
