#include "runner/internal/importer/skeleton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/proc/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::importer {
namespace {

class SkeletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *base::fs::realPath(tmp_.path());
    ASSERT_TRUE(base::fs::makeDirAll(base_ + "/home"));
    env_.set("HOME", base_ + "/home");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.unset("GIT_DIR");
    env_.unset("GIT_WORK_TREE");
    root_ = base_ + "/proj";
    ASSERT_TRUE(base::fs::makeDirAll(root_));
  }

  void write(const std::string& rel, std::string_view data = "") {
    std::string p = root_ + "/" + rel;
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(p)));
    ASSERT_TRUE(base::fs::writeFileAtomic(p, data, 0644));
  }

  void gitInit() {
    auto git = testsupport::findTool("git");
    VEMORA_NEED_TOOL(git, "git");
    base::proc::Command cmd;
    cmd.argv = {*git, "-c", "init.defaultBranch=main", "init", "-q", root_};
    auto o = base::proc::run(base::Context::background(), std::move(cmd));
    ASSERT_TRUE(o.ok());
  }

  static std::vector<std::string> ids(const SkeletonMap& m) {
    std::vector<std::string> out;
    for (const auto& n : m.nodes) out.push_back(n.id);
    return out;
  }

  static const Node* find(const SkeletonMap& m, std::string_view id) {
    for (const auto& n : m.nodes) {
      if (n.id == id) return &n;
    }
    return nullptr;
  }

  testsupport::TempDir tmp_{"vemora-skeleton"};
  testsupport::ScopedEnv env_;
  std::string base_;
  std::string root_;
};

TEST_F(SkeletonTest, EmptyRepositoryIsThePlaceholderNamedAfterTheFolder) {
  write("README", "hello");
  auto m = Skeleton(root_);
  ASSERT_EQ(m.nodes.size(), 1u);
  EXPECT_EQ(m.nodes[0], (Node{.id = "pkg::.",
                              .level = "pkg",
                              .path = ".",
                              .name = "proj",
                              .status = "unmapped",
                              .why = "not expanded"}));
  EXPECT_TRUE(m.edges.empty());
}

TEST_F(SkeletonTest, MissingRootIsThePlaceholderAlone) {
  auto m = Skeleton(root_ + "/gone");
  EXPECT_EQ(ids(m), std::vector<std::string>{"pkg::."});
  EXPECT_EQ(m.nodes[0].name, "gone");
}

TEST_F(SkeletonTest, SourcesWithoutManifestGiveALanguageRoot) {
  write("cmd/main.go", "package main");
  write("tools/x.sh");
  auto m = Skeleton(root_);
  EXPECT_EQ(ids(m), (std::vector<std::string>{"pkg:go:.", "pkg:shell:."}));
  EXPECT_EQ(m.nodes[0].name, "proj");
  EXPECT_EQ(m.nodes[0].lang, "go");
}

TEST_F(SkeletonTest, GoModAndWebPackage) {
  write("go.mod", "module example.org/m\n\ngo 1.22\n");
  write("main.go");
  write("web/package.json", R"({"name":"web-ui"})");
  write("web/index.ts");
  auto m = Skeleton(root_);
  EXPECT_EQ(ids(m), (std::vector<std::string>{"pkg:go:.", "pkg:ts:web"}));
  EXPECT_EQ(find(m, "pkg:go:.")->name, "example.org/m");
  EXPECT_EQ(find(m, "pkg:ts:web")->name, "web-ui");
  EXPECT_EQ(find(m, "pkg:ts:web")->path, "web");
}

TEST_F(SkeletonTest, RequirementsAloneIsNamedDot) {
  write("requirements.txt", "flask\n");
  auto m = Skeleton(root_);
  EXPECT_EQ(ids(m), std::vector<std::string>{"pkg:python:."});
  EXPECT_EQ(m.nodes[0].name, ".");
}

TEST_F(SkeletonTest, ManifestPrecedence) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string id, name;
  } cases[] = {
      {{{"py/pyproject.toml", "[tool.poetry]\nname = \"poet\"\n"},
        {"py/setup.py", ""},
        {"py/requirements.txt", ""}},
       "pkg:python:py",
       "poet"},
      {{{"py/requirements.txt", ""}, {"py/setup.py", ""}}, "pkg:python:py", "py"},
      {{{"j/pom.xml", ""}, {"j/build.gradle", ""}}, "pkg:java:j", "j"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::removeAll(root_));
    for (const auto& [rel, data] : c.files) write(rel, data);
    auto m = Skeleton(root_);
    EXPECT_EQ(ids(m), (std::vector<std::string>{"pkg::.", c.id})) << c.id;
    const Node* n = find(m, c.id);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->name, c.name);
  }
}

TEST_F(SkeletonTest, DependencyEdgesBetweenOwnPackages) {
  write("packages/a/package.json", R"({"name":"@acme/a"})");
  write("packages/b/package.json",
        R"({"name":"@acme/b","dependencies":{"react":"1","@acme/b":"0"},)"
        R"("devDependencies":{"@acme/a":"*"}})");
  auto m = Skeleton(root_);
  ASSERT_EQ(m.edges.size(), 1u);
  EXPECT_EQ(m.edges[0], (Edge{"pkg:ts:packages/b", "pkg:ts:packages/a", "uses"}));
}

TEST_F(SkeletonTest, DepthRule) {
  write("a/b/c/d/x.go");
  write("a/b/c/d/e/package.json", R"({"name":"deep"})");
  write("a/b/c/d/package.json", R"({"name":"shallow"})");
  auto m = Skeleton(root_);
  EXPECT_EQ(ids(m), (std::vector<std::string>{"pkg:ts:a/b/c/d", "pkg:go:."}));
}

TEST_F(SkeletonTest, IgnoredAndVendoredFoldersAreNotEntered) {
  gitInit();
  write(".gitignore", "generated/\n*.log\n");
  write("generated/package.json", R"({"name":"gen"})");
  write("src/vendor/lib/package.json", R"({"name":"vend"})");
  write("src/app/package.json", R"({"name":"app"})");
  write("debug.py.log");
  auto m = Skeleton(root_);
  EXPECT_EQ(ids(m), (std::vector<std::string>{"pkg::.", "pkg:ts:src/app"}));
}

TEST_F(SkeletonTest, RootNamedLikeASkippedFolderStillMaps) {
  root_ = base_ + "/build";
  write("go.mod", "module b\n");
  auto m = Skeleton(root_);
  EXPECT_EQ(ids(m), std::vector<std::string>{"pkg:go:."});
}

TEST_F(SkeletonTest, LinksAreNotFollowed) {
  ASSERT_TRUE(base::fs::makeDirAll(base_ + "/outside"));
  ASSERT_TRUE(base::fs::writeFileAtomic(base_ + "/outside/package.json", R"({"name":"x"})", 0644));
  ASSERT_TRUE(base::fs::symlink(base_ + "/outside/package.json", root_ + "/package.json"));
  ASSERT_TRUE(base::fs::symlink(base_ + "/outside", root_ + "/linked"));
  auto m = Skeleton(root_);
  EXPECT_EQ(ids(m), std::vector<std::string>{"pkg::."});
}

TEST(ReadGoMod, RequirementsAndComments) {
  testsupport::TempDir tmp;
  std::string f = tmp / "go.mod";
  ASSERT_TRUE(base::fs::writeFileAtomic(f,
                                        "// header\nmodule  example.org/app // the app\n"
                                        "require example.org/m v1.2.3 // indirect\n"
                                        "require (\n\tgolang.org/x/y v0.1.0\n\n"
                                        "\tz.io/q v2 // c\n)\nreplace a => b\n",
                                        0644));
  auto m = readGoMod(f);
  EXPECT_EQ(m.name, "example.org/app");
  EXPECT_EQ(m.deps, (std::vector<std::string>{"example.org/m", "golang.org/x/y", "z.io/q"}));
  EXPECT_EQ(readGoMod(tmp / "missing").name, "");
}

TEST(ReadPyProjectName, SectionsAndQuotes) {
  testsupport::TempDir tmp;
  std::string f = tmp / "pyproject.toml";
  ASSERT_TRUE(base::fs::writeFileAtomic(
      f, "name = \"top\"\n[tool.other]\nname = 'x'\n[project]\nnamespace = 1\nname= 'svc'\n",
      0644));
  EXPECT_EQ(readPyProjectName(f), "svc");
}

TEST(ReadPackageJSON, BadValueGivesNothing) {
  testsupport::TempDir tmp;
  std::string f = tmp / "package.json";
  ASSERT_TRUE(base::fs::writeFileAtomic(f, R"({"name":"n","dependencies":{"a":1}})", 0644));
  auto m = readPackageJSON(f);
  EXPECT_EQ(m.name, "");
  EXPECT_TRUE(m.deps.empty());
}

TEST(IgnoreSet, SkipRules) {
  auto set = parseIgnored(std::string_view("node_modules/\0a/b.txt\0\0x/y/\0", 28));
  ASSERT_TRUE(set);
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"node_modules", true},
      {"node_modules/x", true},
      {"node_modulesx", false},
      {"a/b.txt", true},
      {"a\\b.txt", true},
      {"a", false},
      {"x/y/z", true},
      {"x", false},
      {".", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set->Skip(c.path), c.want) << c.path;
  EXPECT_FALSE(Skip(std::nullopt, "node_modules"));
}

TEST(IsDependencyPath, Elements) {
  EXPECT_TRUE(IsDependencyPath("web/node_modules/x.js"));
  EXPECT_TRUE(IsDependencyPath("a\\vendor\\b.go"));
  EXPECT_FALSE(IsDependencyPath("src/Build/x.go"));
  EXPECT_FALSE(IsDependencyPath("vendored/x.go"));
}

TEST(HasManifestFor, FilesOnly) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(base::fs::writeFileAtomic(tmp / "go.mod", "module x\n", 0644));
  ASSERT_TRUE(base::fs::makeDirAll(tmp / "package.json"));
  EXPECT_TRUE(HasManifestFor(tmp.path(), "go"));
  EXPECT_TRUE(HasManifestFor(tmp.path(), ""));
  EXPECT_FALSE(HasManifestFor(tmp.path(), "ts"));
  EXPECT_FALSE(HasManifestFor(tmp.path(), "python"));
}

TEST(Tables, Sizes) {
  EXPECT_EQ(skipDirs().size(), 19u);
  EXPECT_EQ(manifestLangs().size(), 15u);
  EXPECT_EQ(manifestRank("pom.xml"), 9);
  EXPECT_EQ(manifestRank("build.gradle.kts"), 0);
}

}  // namespace
}  // namespace runner::importer
