#include "runner/internal/digest/feature_naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::digest {
namespace {

using features::Doc;
using features::Feature;

// Answers with a fixed text, or fails, and keeps the prompts it was given.
class namer : public Summarizer {
 public:
  explicit namer(std::string answer) : answer_(std::move(answer)) {}
  base::Result<std::string> Summarize(const base::Context&, const std::string& p) const override {
    prompts.push_back(p);
    if (fail) return base::fail(base::Error("model is away"));
    return answer_;
  }
  mutable std::vector<std::string> prompts;
  bool fail = false;

 private:
  std::string answer_;
};

Feature feat(std::string id, std::string source, std::vector<std::string> members,
             std::vector<Feature> children = {}) {
  Feature f;
  f.id = id;
  f.name = "name of " + id;
  f.does = "does of " + id;
  f.source = std::move(source);
  f.members = std::move(members);
  f.children = std::move(children);
  return f;
}

// A declared parent with two inferred children, an inferred top-level feature and a described
// one.
Doc sampleDoc() {
  Doc d;
  d.version = 1;
  d.generated = "2026-01-02T03:04:05Z";
  d.features = {
      feat("app", "declared", {"app/main.go"},
           {feat("app-web", "inferred", {"app/web/a.go"}),
            feat("app-db", "inferred", {"app/db/b.go"})}),
      feat("cli", "inferred", {"cli/main.go", "cli/README.md"}),
      feat("old", "described", {"old/x.go"}),
  };
  d.features[1].outward = {"os.Exit"};
  d.links = {{"app", "cli", "imports", 0.6}};
  return d;
}

const base::Context& bg() {
  static base::Context c = base::Context::background();
  return c;
}

TEST(NameFeatures, NothingInferredNeverAsks) {
  Doc d;
  d.features = {feat("a", "declared", {"a.go"}), feat("b", "described", {"b.go"})};
  namer model("[]");
  auto got = NameFeatures(bg(), model, d);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, d);
  EXPECT_TRUE(model.prompts.empty());
}

TEST(NameFeatures, ThePromptAsksOnlyTheInferred) {
  namer model("[]");
  auto got = NameFeatures(bg(), model, sampleDoc());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, sampleDoc());
  ASSERT_EQ(model.prompts.size(), 1u);
  const std::string want =
      "You are naming the parts of a software repository for the person who works in it.\n"
      "Each item below is a cluster of files that change together and import each other.\n"
      "For every id, answer with the name a developer on this team would say out loud\n"
      "— not the folder name — and one short line saying what it is for.\n"
      "\n"
      "Rules:\n"
      "- answer with JSON only: [{\"id\":\"...\",\"name\":\"...\",\"does\":\"...\"}]\n"
      "- use every id exactly once, and invent none\n"
      "- `does` is one sentence, under 90 characters, no marketing\n"
      "- name in the language the repository's docs are written in\n"
      "\n"
      "[\n"
      "  {\n"
      "    \"id\": \"app-web\",\n"
      "    \"files\": 1,\n"
      "    \"paths\": [\n"
      "      \"app/web/a.go\"\n"
      "    ]\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"app-db\",\n"
      "    \"files\": 1,\n"
      "    \"paths\": [\n"
      "      \"app/db/b.go\"\n"
      "    ]\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"cli\",\n"
      "    \"files\": 2,\n"
      "    \"paths\": [\n"
      "      \"cli/README.md\",\n"
      "      \"cli/main.go\"\n"
      "    ],\n"
      "    \"outward\": [\n"
      "      \"os.Exit\"\n"
      "    ]\n"
      "  }\n"
      "]";
  EXPECT_EQ(model.prompts[0], want);
}

TEST(NameFeatures, FactsPutDocsFirstAndKeepTen) {
  std::vector<std::string> members;
  for (int i = 24; i >= 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "src/f%02d.go", i);
    members.push_back(i == 3 ? "docs/z.md" : i == 7 ? "a/guide.md" : i == 11 ? "b/notes.md" : name);
  }
  Feature f = feat("big", "inferred", members);
  std::vector<std::string> before = f.members;
  featureFacts facts = factsOf(f);
  EXPECT_EQ(facts.files, 25);
  EXPECT_EQ(facts.paths,
            (std::vector<std::string>{"a/guide.md", "b/notes.md", "docs/z.md", "src/f00.go",
                                      "src/f01.go", "src/f02.go", "src/f04.go", "src/f05.go",
                                      "src/f06.go", "src/f08.go"}));
  EXPECT_EQ(f.members, before);
  EXPECT_TRUE(facts.outward.empty());
}

TEST(NameFeatures, WhatCountsAsDocumentation) {
  struct Case {
    const char* path;
    bool doc;
  };
  const Case cases[] = {
      {"README.md", true},     {"docs/GUIDE.MD", true}, {"site/page.mdx", true},
      {"site/Page.MdX", true}, {"md", false},           {"notes.markdown", false},
      {"a.md.go", false},      {"x.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDoc(c.path), c.doc) << c.path;
}

TEST(NameFeatures, WhichRowsAreTaken) {
  const std::string longDoes(150, 'x');
  namer model("Sure, here they are:\n```json\n[" +
              std::string(R"({"id":"app","name":"Hijack","does":"declared, not asked"},)") +
              R"({"id":"ghost","name":"Ghost","does":"invented"},)" +
              R"({"id":"app-web","name":"   ","does":"blank name"},)" +
              R"({"id":"app-db","name":"Storage","does":"first"},)" +
              R"({"id":"app-db","name":" Storage layer ","does":""},)" +
              R"({"id":"cli","name":"Command line","does":")" + longDoes + R"(","x":1},)" +
              R"({"name":"No id","does":"none"})" + "]\n```");
  const Doc in = sampleDoc();
  auto got = NameFeatures(bg(), model, in);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(in, sampleDoc());

  Doc want = sampleDoc();
  // A blank name leaves the feature to the next naming.
  Feature& db = want.features[0].children[1];
  db.name = " Storage layer ";
  db.does = "";
  db.source = "described";
  Feature& cli = want.features[1];
  cli.name = "Command line";
  cli.does = longDoes;
  cli.source = "described";
  EXPECT_EQ(*got, want);
}

TEST(NameFeatures, FailuresGiveTheDocumentBack) {
  struct Case {
    std::string answer;
    bool fail;
    std::string wantPrefix;
    std::string wantTail;
  };
  const std::vector<Case> cases = {
      {"", true, "model is away", ""},
      {"I would rather   not.", false, "the model did not answer with the JSON it was asked for (",
       "; it said: I would rather not."},
      {R"({"id":"cli"})", false, "the model did not answer with the JSON it was asked for (",
       R"(; it said: {"id":"cli"})"},
      {R"([{"id":3}])", false, "the model did not answer with the JSON it was asked for (",
       R"(; it said: [{"id":3}])"},
  };
  for (const auto& c : cases) {
    namer model(c.answer);
    model.fail = c.fail;
    const Doc in = sampleDoc();
    auto got = NameFeatures(bg(), model, in);
    ASSERT_FALSE(got) << c.answer;
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with(c.wantPrefix)) << msg;
    EXPECT_TRUE(msg.ends_with(c.wantTail)) << msg;
    EXPECT_EQ(in, sampleDoc());
  }
}

}  // namespace
}  // namespace runner::digest
