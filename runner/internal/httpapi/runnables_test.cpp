#include "runner/internal/workspace/runnables.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/httpapi/scripts_http.h"

namespace runner::httpapi {

using runner::workspace::discoverRunnables;
using runner::workspace::makeTargets;
using runner::workspace::Manager;
using runner::workspace::packageManagerFor;
using runner::workspace::packageScripts;

namespace {

class RunnablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "wsrunnables.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = *base::fs::realPath(tmpl);
  }
  void TearDown() override { (void)base::fs::removeAll(root_); }

  void put(const std::string& rel, const std::string& text) {
    std::string path = base::fs::join(root_, rel);
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(path)));
    ASSERT_TRUE(base::fs::writeFileAtomic(path, text, 0644));
  }
  // One "name|cmd|cwd|from" line per row.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& r : discoverRunnables(root_)) {
      out.push_back(r.name + "|" + r.cmd + "|" + r.cwd + "|" + r.from);
    }
    return out;
  }

  std::string root_;
};

using Rows = std::vector<std::string>;

TEST_F(RunnablesTest, EmptyWorkspace) { EXPECT_TRUE(rows().empty()); }

TEST_F(RunnablesTest, FixtureTree) {
  put("package.json", R"({"name": "x", "scripts": {"dev": "vite", "test": "vitest"}})");
  put("pnpm-lock.yaml", "");
  put("yarn.lock", "");
  put("web/package.json", R"({"scripts": {"build": "tsc"}})");
  put("api/Makefile",
      "build:\nbuild: deps\n\tgo build\nCFLAGS := -O2\n.PHONY: build\ntest::\r\n%.o: %.c\n");
  put("api/pyproject.toml", "[project]\nname = \"api\"\n[tool.uv]\ndev = []\n");
  put("svc/api/go.mod", "module x\n");
  put("a/b/c/go.mod", "module deep\n");
  put("node_modules/p/package.json", R"({"scripts": {"hidden": "x"}})");
  put(".venv/package.json", R"({"scripts": {"hidden": "x"}})");
  put("svc/vendor/Makefile", "hidden:\n");
  put("API/pyproject.toml", "[project]\n");
  EXPECT_EQ(rows(), (Rows{
                        "dev|pnpm run dev||pnpm",
                        "test|pnpm run test||pnpm",
                        "API: pytest|pytest|API|py",
                        "api: make build|make build|api|make",
                        "api: make test|make test|api|make",
                        "api: pytest|uv run pytest|api|py",
                        "svc/api: go test|go test ./...|svc/api|go",
                        "svc/api: go build|go build ./...|svc/api|go",
                        "web: build|pnpm run build|web|pnpm",
                    }));
}

// Project files are read beneath the workspace: one that is a link to a file elsewhere, or a
// FIFO, gives no rows and never hangs the listing.
TEST_F(RunnablesTest, ProjectFilesThatLeadElsewhereAreNotRead) {
  std::string tmpl = ::testing::TempDir() + "wsoutside.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string out = *base::fs::realPath(tmpl);
  ASSERT_TRUE(base::fs::writeFileAtomic(out + "/Makefile", "secret-target:\n", 0644));
  ASSERT_TRUE(base::fs::symlink(out + "/Makefile", root_ + "/Makefile"));
  ASSERT_TRUE(base::fs::makeDirAll(root_ + "/web"));
  ASSERT_EQ(::mkfifo((root_ + "/web/package.json").c_str(), 0644), 0);
  put("api/Makefile", "build:\n");
  ASSERT_TRUE(base::fs::symlink("../api/Makefile", root_ + "/web/Makefile"));
  EXPECT_EQ(rows(),
            (Rows{"api: make build|make build|api|make", "web: make build|make build|web|make"}));
  (void)base::fs::removeAll(out);
}

TEST_F(RunnablesTest, PackageManagerFromLockFiles) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, "npm"},
      {{"web/yarn.lock"}, "yarn"},
      {{"yarn.lock"}, "yarn"},
      {{"web/package-lock.json", "pnpm-lock.yaml"}, "npm"},
      {{"pnpm-workspace.yaml"}, "pnpm"},
      {{"web/pnpm-lock.yaml", "web/yarn.lock"}, "pnpm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    (void)base::fs::removeAll(root_);
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::join(root_, "web")));
    for (const auto& f : c.files) put(f, "");
    EXPECT_EQ(packageManagerFor(base::fs::join(root_, "web"), root_), c.want);
  }
  // A folder of that name is no lock file.
  (void)base::fs::removeAll(root_);
  ASSERT_TRUE(base::fs::makeDirAll(base::fs::join(root_, "yarn.lock")));
  EXPECT_EQ(packageManagerFor(root_, root_), "npm");
}

TEST(PackageScripts, Table) {
  struct Case {
    std::string name, json;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"plain", R"({"scripts": {"a": "1", "b": "2"}})", {"a", "b"}},
      {"after other members",
       R"({"x": {"scripts": {"no": "1"}}, "y": [1, {"z": 2}], "scripts": {"a": "1"}})",
       {"a"}},
      {"non-text values skipped",
       R"({"scripts": {"a": {"b": "c"}, "n": 1, "z": null, "t": "x"}})",
       {"t"}},
      {"duplicates kept", R"({"scripts": {"a": "1", "a": "2"}})", {"a", "a"}},
      {"scripts an array", R"({"scripts": ["a"]})", {}},
      {"scripts a text", R"({"scripts": "a"})", {}},
      {"not an object", R"(["scripts"])", {}},
      {"cut in scripts", R"({"scripts": {"dev": "vite", "test": "vit)", {"dev"}},
      {"cut before scripts", R"({"name": "x", "scr)", {}},
      {"empty", "", {}},
      {"garbage after scripts", R"({"scripts": {"a": "1"}} trailing)", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packageScripts(c.json), c.want);
  }
}

TEST(MakeTargets, Table) {
  EXPECT_EQ(makeTargets("build:\nbuild: deps\nCFLAGS := -O2\n.PHONY: build\ntest::\n"),
            (std::vector<std::string>{"build", "test"}));
  EXPECT_EQ(makeTargets("\tall:\nx-y_z1: a\r\nv:=1\n%.o: %.c\nlast:"),
            (std::vector<std::string>{"x-y_z1", "last"}));
  EXPECT_TRUE(makeTargets("").empty());
}

TEST_F(RunnablesTest, LimitOfTwoHundred) {
  std::string json = R"({"scripts": {)";
  for (int i = 0; i < 300; ++i) json += (i ? "," : "") + ("\"s" + std::to_string(i) + "\": \"x\"");
  json += "}}";
  put("package.json", json);
  put("web/Makefile", "build:\n");
  auto got = discoverRunnables(root_);
  ASSERT_EQ(got.size(), 200u);
  for (const auto& r : got) EXPECT_TRUE(r.cwd.empty());
}

TEST_F(RunnablesTest, HandlerAnswersTheRows) {
  ASSERT_TRUE(base::fs::makeDirAll(base::fs::join(root_, "ws")));
  put("ws/go.mod", "module x\n");
  put("ws/sub/pyproject.toml", "[project]\n");
  put("ws/sub/uv.lock", "");
  base::http::Request r("GET", "/workspaces/ws/runnables", {}, "");
  r.setPathValue("id", "ws");
  base::http::ResponseRecorder w;
  ScriptsHttp(std::make_shared<Manager>(Manager{root_}), nullptr).handleRunnables(w, r);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), R"([{"name":"go test","cmd":"go test ./...","from":"go"},)"
                      R"({"name":"go build","cmd":"go build ./...","from":"go"},)"
                      R"({"name":"sub: pytest","cmd":"uv run pytest","cwd":"sub","from":"py"}])"
                      "\n");
}

}  // namespace
}  // namespace runner::httpapi
