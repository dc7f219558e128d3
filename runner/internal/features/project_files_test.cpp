#include "runner/internal/features/project_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/support/tempdir.h"

namespace runner::features {
namespace {

using Names = std::vector<std::string>;

TEST(GlobalDoorsTest, Table) {
  struct Case {
    std::string lang;
    std::string text;
    Names want;
  };
  const std::vector<Case> cases = {
      {"ts", "if (typeof fetch === 'function') {}", {}},
      {"ts", "if (typeof fetch === 'function') { fetch(url) }", {"fetch"}},
      {"ts", "const r = await fetch(url)", {"fetch"}},
      {"ts", "const f = window.fetch", {"fetch"}},
      {"ts", "globalThis.fetch", {"fetch"}},
      {"ts", "api.fetch(url); prefetch(url); $fetch(url)", {}},
      {"ts", "fetch(url)", {"fetch"}},
      {"ts", "x; localStorage.setItem('a', 1)", {"localStorage"}},
      {"ts", "x; window.localStorage.setItem('a', 1)", {}},
      {"ts", "localStorage.getItem('a')", {"localStorage"}},
      {"ts", "typeof window.localStorage !== 'undefined'", {}},
      {"ts", "new WebSocket(url)", {"WebSocket"}},
      {"ts", "import io from 'socket.io-client'; const s = io(url)", {}},
      {"ts", "navigator.sendBeacon(url, data)", {"navigator.sendBeacon"}},
      {"ts", "const c = document.cookie", {"document.cookie"}},
      {"ts",
       "new XMLHttpRequest(); new EventSource(u); new WebSocket(u); indexedDB.open(); "
       "sessionStorage.clear()",
       {"EventSource", "WebSocket", "XMLHttpRequest", "indexedDB", "sessionStorage"}},
      {"go", "fetch(url); document.cookie", {}},
      {"python", "fetch(url)", {}},
      {"docs", "fetch(url)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(globalDoors(c.lang, c.text), c.want) << c.text;
}

TEST(TargetsTest, PatternsPerLanguage) {
  struct Case {
    std::string lang;
    std::string text;
    Names want;
  };
  const std::vector<Case> cases = {
      {"go",
       "package a\n\nimport f \"fmt\"\nimport (\n\t\"os/exec\"\n\t_ \"embed\"\n\t. \"strings\"\n"
       "\tlog \"log/slog\"\n)\n",
       {"fmt", "os/exec", "embed", "strings", "log/slog"}},
      {"ts",
       "import a from './a'\nimport './side.css'\nexport { b } from \"../b\"\n"
       "const c = require( 'react' )\nconst d = require('./d')",
       {"./a", "../b", "./side.css", "react", "./d"}},
      // "from" must follow white space or a line start; two imports of one module stay two.
      {"ts", "x.from './no'\nimport y from './y'\nimport z from './y'\n", {"./y", "./y"}},
      {"python",
       "from app.models import User\nimport os.path\nfrom . import sibling\n",
       {"app.models", ".", "os.path"}},
      {"docs", "import x from './y'", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(targets(c.lang, c.text), c.want) << c.text;
}

class ProjectFilesTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, std::string_view data = "") {
    std::string p = root_ + "/" + rel;
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(p)));
    ASSERT_TRUE(base::fs::writeFileAtomic(p, data, 0644));
  }

  testsupport::TempDir tmp_{"vemora-features-files"};
  std::string root_ = tmp_.path();
};

TEST_F(ProjectFilesTest, CollectKindsAndSkips) {
  for (const char* rel :
       {"a.ts", "Types.D.TS", "x.d.TS.bak", "Makefile", "docs/readme.MD", "web/page.mdx", "m.py",
        "s/main.go", "node_modules/x/i.js", "src/vendor/v.go", "deep/er/node_modules/n.ts",
        ".vemora/f.ts", ".fh/f.ts", ".agent-hub/f.ts", "sub/.vemora/kept.ts", "c.cjs", "j.jsx"}) {
    write(rel);
  }
  write("big.ts", std::string(static_cast<size_t>(kMaxSurveyFileBytes) + 1, 'x'));
  write("edge.ts", std::string(static_cast<size_t>(kMaxSurveyFileBytes), 'x'));
  ASSERT_TRUE(base::fs::symlink(root_ + "/a.ts", root_ + "/link.ts"));
  EXPECT_EQ(Collect(root_), (std::vector<File>{
                                {"Types.D.TS", "ts"},
                                {"a.ts", "ts"},
                                {"c.cjs", "ts"},
                                {"docs/readme.MD", "docs"},
                                {"edge.ts", "ts"},
                                {"j.jsx", "ts"},
                                {"m.py", "python"},
                                {"s/main.go", "go"},
                                {"sub/.vemora/kept.ts", "ts"},
                                {"web/page.mdx", "docs"},
                            }));
  EXPECT_TRUE(Collect(root_ + "/missing").empty());
  EXPECT_TRUE(isHousekeeping(".fh"));
  EXPECT_TRUE(isHousekeeping(".vemora/x"));
  EXPECT_FALSE(isHousekeeping("a/.vemora"));
}

TEST_F(ProjectFilesTest, GoModules) {
  write("go.mod", "// c\n  module example.com/app  \ngo 1.22\n");
  write("tools/go.mod", "module example.com/tools // tool\n");
  write("vendor/x/go.mod", "module example.com/vendored\n");
  write(".vemora/go.mod", "module example.com/house\n");
  write("empty/go.mod", "go 1.22\n");
  EXPECT_EQ(goModules(root_), (ModuleIndex{{"example.com/app", "."},
                                           {"example.com/house", ".vemora"},
                                           {"example.com/tools // tool", "tools"}}));
}

TEST_F(ProjectFilesTest, ResolveGoTypeScriptAndPython) {
  PathSet gathered = {"main.go",       "util/b.go",       "util/a.go",     "util/a_test.go",
                      "src/c.tsx",     "src/c/index.ts",  "src/a/b.ts",    "src/styles.css",
                      "app/models.py", "pkg/__init__.py", "util/readme.md"};
  FolderIndex folders;
  for (const auto& p : gathered) folders[base::fs::dirName(p)].push_back(p);
  ModuleIndex modules = {{"example.com/app", "."}};
  struct Case {
    std::string from;
    std::string lang;
    std::string spec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"main.go", "go", "example.com/app/util", "util/a.go"},
      {"util/a.go", "go", "example.com/app", "main.go"},
      {"main.go", "go", "example.com/application", ""},
      {"main.go", "go", "os/exec", ""},
      {"src/a/b.ts", "ts", "../c", "src/c.tsx"},
      {"src/a/b.ts", "ts", "../c/index", "src/c/index.ts"},
      {"src/a/b.ts", "ts", "../styles.css", "src/styles.css"},
      {"src/a/b.ts", "ts", "../nothing", ""},
      {"src/a/b.ts", "ts", "react", ""},
      {"x.py", "python", "app.models", "app/models.py"},
      {"x.py", "python", "pkg", "pkg/__init__.py"},
      {"app/x.py", "python", ".models", ""},
      {"a.md", "docs", "./a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.from, c.lang, c.spec, gathered, modules, folders), c.want)
        << c.from << " " << c.spec;
  }
  folders["util"] = {"util/b.go", "util/a_test.go", "util/readme.md"};
  EXPECT_EQ(resolve("main.go", "go", "example.com/app/util", gathered, modules, folders),
            "util/a_test.go");
  gathered.erase("src/c.tsx");
  EXPECT_EQ(resolve("src/a/b.ts", "ts", "../c", gathered, modules, folders), "src/c/index.ts");
}

TEST_F(ProjectFilesTest, ImportsCountPairsAndListDoors) {
  write("go.mod", "module example.com/app\n");
  write("main.go",
        "package main\nimport (\n\t\"example.com/app/util\"\n\t\"os/exec\"\n\t\"os/exec\"\n"
        "\t\"example.com/app\"\n)\n");
  write("util/a.go", "package util\nimport \"example.com/app/util\"\n");
  write("web/a.ts",
        "import b from './b'\nimport { c } from './b'\nimport x from 'node:fs'\nimport f from "
        "'fetch'\n"
        "const r = await fetch('/x')\n");
  write("web/b.ts", "export const b = 1; import s from './styles.css'\n");
  write("web/readme.md", "import a from './a'\n");
  std::vector<File> files = Collect(root_);
  ImportGraph g = Imports(root_, files);
  EXPECT_EQ(g.counts, (PairWeights{{Pair::of("main.go", "util/a.go"), 1},
                                   {Pair::of("web/a.ts", "web/b.ts"), 2}}));
  EXPECT_EQ(g.doors, (DoorLists{{"main.go", {"os/exec"}}, {"web/a.ts", {"fetch", "node:fs"}}}));
}

}  // namespace
}  // namespace runner::features
