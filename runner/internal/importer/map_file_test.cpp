#include "runner/internal/importer/map_file.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "tests/support/atomic_leftovers.h"
#include "tests/support/tempdir.h"

namespace runner::importer {
namespace {

Node fileNode(const std::string& path) {
  return {.id = NodeID(kLevelFile, path, ""),
          .level = "file",
          .path = path,
          .lang = "go",
          .status = "unmapped",
          .why = "not expanded"};
}

Node symNode(const std::string& path, const std::string& name) {
  return {.id = NodeID(kLevelSym, path, name),
          .level = "sym",
          .path = path,
          .name = name,
          .lang = "go",
          .status = "unmapped",
          .why = "not expanded"};
}

Node rootNode() {
  return {.id = "pkg:go:.", .level = "pkg", .path = ".", .name = "m", .lang = "go"};
}

class MapFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/repo";
    put("a.go");
    put("b.go");
  }
  void put(const std::string& rel, std::string_view data = "package x\n") {
    std::string p = root_ + "/" + rel;
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(p)));
    ASSERT_TRUE(base::fs::writeFileAtomic(p, data, 0644));
  }
  void putMap(std::string_view data) { put(".vemora/map.json", data); }

  static std::vector<std::string> ids(const Survey& s) {
    std::vector<std::string> out;
    for (const auto& [id, _] : s.nodes) out.push_back(id);
    return out;
  }

  testsupport::TempDir tmp_{"vemora-mapfile"};
  std::string root_;
};

TEST_F(MapFileTest, WrittenFormSortedIndentedEscapedWithoutFinalNewline) {
  Node b = fileNode("b.go");
  b.why = "a<b & c>d";
  saveSurvey(root_, {b, rootNode()}, {{"pkg:go:.", "file:b.go", "contains"}}, 0);
  auto text = base::fs::readFile(mapPath(root_));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"root\": \"" +
                root_ +
                "\",\n"
                "  \"nodes\": [\n"
                "    {\n"
                "      \"id\": \"file:b.go\",\n"
                "      \"level\": \"file\",\n"
                "      \"path\": \"b.go\",\n"
                "      \"lang\": \"go\",\n"
                "      \"status\": \"unmapped\",\n"
                "      \"why\": \"a\\u003cb \\u0026 c\\u003ed\"\n"
                "    },\n"
                "    {\n"
                "      \"id\": \"pkg:go:.\",\n"
                "      \"level\": \"pkg\",\n"
                "      \"path\": \".\",\n"
                "      \"name\": \"m\",\n"
                "      \"lang\": \"go\",\n"
                "      \"status\": \"\",\n"
                "      \"why\": \"\"\n"
                "    }\n"
                "  ],\n"
                "  \"edges\": [\n"
                "    {\n"
                "      \"from\": \"pkg:go:.\",\n"
                "      \"to\": \"file:b.go\",\n"
                "      \"kind\": \"contains\"\n"
                "    }\n"
                "  ]\n"
                "}");
  auto info = base::fs::stat(mapPath(root_));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0644u);
  EXPECT_TRUE(testsupport::tempsBeside(mapPath(root_)).empty());
}

TEST_F(MapFileTest, RoundTripKeepsNodesEdgesAndTruncated) {
  Node f = fileNode("a.go");
  f.expanded = true;
  Node s = symNode("a.go", "F");
  s.doors = {"os"};
  s.line = 4;
  saveSurvey(root_, {rootNode(), f, s},
             {{"file:a.go", "sym:a.go#F", "contains"}, {"pkg:go:.", "file:a.go", "contains"}}, 7);
  auto got = loadSurvey(root_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->nodes.size(), 3u);
  EXPECT_EQ(got->nodes.at("sym:a.go#F"), s);
  EXPECT_EQ(got->nodes.at("file:a.go"), f);
  EXPECT_EQ(got->edges.size(), 2u);
  EXPECT_EQ(got->truncated, 7);
}

TEST_F(MapFileTest, DeletedFileDropsItsNodesAndTheirEdges) {
  saveSurvey(root_, {rootNode(), fileNode("a.go"), fileNode("b.go"), symNode("b.go", "G")},
             {{"pkg:go:.", "file:a.go", "contains"},
              {"pkg:go:.", "file:b.go", "contains"},
              {"file:b.go", "sym:b.go#G", "contains"},
              {"file:a.go", "sym:b.go#G", "uses"}},
             0);
  ASSERT_TRUE(base::fs::removeAll(root_ + "/b.go"));
  auto got = loadSurvey(root_);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"file:a.go", "pkg:go:."}));
  ASSERT_EQ(got->edges.size(), 1u);
  EXPECT_EQ(got->edges.begin()->second, (Edge{"pkg:go:.", "file:a.go", "contains"}));
}

TEST_F(MapFileTest, DanglingEdgeStaysInTheFileButNotInMemory) {
  saveSurvey(root_, {fileNode("a.go")}, {{"file:a.go", "sym:lib/x.go#Y", "uses"}}, 0);
  auto text = base::fs::readFile(mapPath(root_));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("sym:lib/x.go#Y"), std::string::npos);
  auto got = loadSurvey(root_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->edges.empty());
}

TEST_F(MapFileTest, MovedRootIsUsed) {
  saveSurvey(root_, {rootNode(), fileNode("a.go")}, {}, 0);
  std::string moved = tmp_.path() + "/moved";
  ASSERT_EQ(::rename(root_.c_str(), moved.c_str()), 0);
  auto got = loadSurvey(moved);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"file:a.go", "pkg:go:."}));
}

TEST_F(MapFileTest, PathsLeavingTheRootAreRefused) {
  put("inside/ok.go");
  ASSERT_TRUE(base::fs::makeDirAll(tmp_.path() + "/outside"));
  ASSERT_TRUE(base::fs::symlink(tmp_.path() + "/outside", root_ + "/link"));
  ASSERT_TRUE(base::fs::symlink("inside", root_ + "/near"));
  saveSurvey(
      root_,
      {fileNode("../../etc"), fileNode("/etc"), fileNode("a/../../repo/a.go"), fileNode("link"),
       fileNode("link/x"), fileNode("near"), fileNode("inside/ok.go"), fileNode("missing.go")},
      {}, 0);
  auto got = loadSurvey(root_);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"file:inside/ok.go", "file:near"}));
}

TEST_F(MapFileTest, AbsentWhenNothingUsableIsStored) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty node list", R"({"version":1,"root":"x","nodes":[],"edges":[]})"},
      {"null nodes", R"({"version":1,"nodes":null})"},
      {"every path gone", R"({"nodes":[{"id":"file:gone.go","path":"gone.go"}]})"},
      {"undecodable", R"({"nodes":[{"id":1}]})"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    putMap(c.data);
    EXPECT_FALSE(loadSurvey(root_)) << c.name;
  }
  ASSERT_TRUE(base::fs::removeAll(root_ + "/.vemora"));
  EXPECT_FALSE(loadSurvey(root_));
}

TEST_F(MapFileTest, AnyVersionReadsAlike) {
  for (const char* version : {"0", "2"}) {
    putMap(std::string(R"({"version":)") + version +
           R"(,"root":"/else","nodes":[{"id":"pkg::.","path":"."}],"truncated":3})");
    auto got = loadSurvey(root_);
    ASSERT_TRUE(got) << version;
    EXPECT_EQ(ids(*got), std::vector<std::string>{"pkg::."});
    EXPECT_EQ(got->truncated, 3);
  }
}

TEST_F(MapFileTest, LaterNodeWithSameIdWins) {
  putMap(R"({"nodes":[{"id":"file:a.go","path":"a.go","why":"first"},)"
         R"({"id":"file:a.go","path":"a.go","why":"second"}]})");
  auto got = loadSurvey(root_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->nodes.at("file:a.go").why, "second");
}

TEST_F(MapFileTest, OverlappingSavesEachLeaveAWholeFile) {
  std::vector<std::jthread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([this, i] {
      std::vector<Node> nodes = {rootNode()};
      for (int k = 0; k <= i * 50; ++k) nodes.push_back(symNode("a.go", "F" + std::to_string(k)));
      saveSurvey(root_, nodes, {}, i);
    });
  }
  savers.clear();
  auto got = loadSurvey(root_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->nodes.size(), static_cast<size_t>(got->truncated * 50 + 2));
  EXPECT_TRUE(testsupport::tempsBeside(mapPath(root_)).empty());
}

}  // namespace
}  // namespace runner::importer

namespace runner::importer {
namespace {

// A repository that commits ".vemora" as a link to a folder elsewhere: the map is neither
// written there nor read from there.
TEST_F(MapFileTest, ACommittedVemoraLinkLeadsNowhereOutside) {
  const std::string outside = tmp_.path() + "/outside";
  ASSERT_TRUE(base::fs::makeDirAll(root_));
  ASSERT_TRUE(base::fs::makeDirAll(outside));
  ASSERT_TRUE(base::fs::writeFileAtomic(outside + "/map.json", "OUTSIDE", 0644));
  ASSERT_TRUE(base::fs::symlink(outside, root_ + "/.vemora"));
  saveSurvey(root_, {rootNode(), fileNode("b.go")}, {}, 0);
  EXPECT_EQ(base::fs::readFile(outside + "/map.json").value_or(""), "OUTSIDE");
  auto left = base::fs::readDir(outside);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
  EXPECT_FALSE(loadSurvey(root_));
}

}  // namespace
}  // namespace runner::importer
