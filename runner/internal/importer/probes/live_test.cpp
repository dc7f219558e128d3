// The live service against real language servers, installed by scripts/install-deps under
// tests/e2e/lsp.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/proc/process.h"
#include "runner/internal/importer/probes/probes.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::importer::probes {
namespace {

const Node* find(const Map& m, const std::string& id) {
  for (const auto& n : m.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// Processes whose working folder is `dir`: the servers started for that root.
int processesIn(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code lec;
    auto cwd = std::filesystem::read_symlink(e.path() / "cwd", lec);
    if (!lec && cwd == dir) n++;
  }
  return n;
}

// A killed process leaves /proc only once the kernel has finished tearing it down.
int processesLeftIn(const std::string& dir) {
  int n = processesIn(dir);
  for (int i = 0; i < 200 && n > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = processesIn(dir);
  }
  return n;
}

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = LSP_NODE_BIN;
    root_ = *base::fs::realPath(tmp_.path());
    const char* path = ::getenv("PATH");
    env_.set("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    // The servers' own temporary folders, which a killed server leaves, go with the test.
    env_.set("TMPDIR", servers_.path());
  }
  void write(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(base::fs::writeFileAtomic(base::fs::join(root_, rel), data, 0644));
  }

  std::string bin_, root_;
  testsupport::TempDir tmp_{"vemora live map"};
  testsupport::TempDir servers_{"vemora-servers"};
  testsupport::ScopedEnv env_;
};

TEST_F(LiveTest, TypeScriptCallsAndDoors) {
  VEMORA_NEED_TOOL(base::fs::stat(bin_ + "/typescript-language-server"),
                   "typescript-language-server");
  write("package.json", R"({"name":"demo"})");
  write("tsconfig.json", R"({"compilerOptions":{"target":"es2022","lib":["es2022","dom"]}})");
  write("main.ts",
        "export async function load(u: string) {\n  return fetch(u);\n}\n\n"
        "function helper(): number {\n  return 1;\n}\n\n"
        "export function run(): number {\n  return helper();\n}\n");
  auto svc = NewLiveService({});
  auto ctx = base::Context::background();
  auto m = svc->Current(ctx, root_);
  ASSERT_TRUE(m);
  const Node* pkg = nullptr;
  for (const auto& n : m->nodes) {
    if (n.level == kLevelPkg && n.lang == "ts") pkg = &n;
  }
  ASSERT_NE(pkg, nullptr);
  ASSERT_TRUE(svc->Expand(ctx, root_, pkg->id));
  m = svc->Expand(ctx, root_, "file:main.ts");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_NE(find(*m, "sym:main.ts#load"), nullptr);
  ASSERT_NE(find(*m, "sym:main.ts#run"), nullptr);

  m = svc->Expand(ctx, root_, "sym:main.ts#load");
  ASSERT_TRUE(m);
  const Node* load = find(*m, "sym:main.ts#load");
  EXPECT_EQ(load->status, kEffect);
  EXPECT_EQ(load->why, "door: fetch");

  m = svc->Expand(ctx, root_, "sym:main.ts#run");
  ASSERT_TRUE(m);
  bool uses = false;
  for (const auto& e : m->edges) {
    uses |= e.from == "sym:main.ts#run" && e.to == "sym:main.ts#helper" && e.kind == kUses;
  }
  EXPECT_TRUE(uses);

  EXPECT_GT(processesIn(root_), 0);
  svc->Close();
  EXPECT_EQ(processesLeftIn(root_), 0);
}

TEST_F(LiveTest, AMissingServerIsNamedWithItsInstall) {
  env_.set("PATH", "/usr/bin:/bin");
  write("main.ts", "export function one(): number {\n  return 1;\n}\n");
  write("app.py", "def one():\n    return 1\n");
  auto svc = NewLiveService({});
  auto ctx = base::Context::background();
  ASSERT_TRUE(svc->Current(ctx, root_));
  for (const auto& [lang, file, server] :
       {std::tuple{"ts", "main.ts", "typescript-language-server"},
        std::tuple{"python", "app.py", "pyright"}}) {
    if (base::proc::lookPath(std::string(server) == "pyright" ? "pyright-langserver" : server)) {
      continue;  // a server installed system-wide
    }
    ASSERT_TRUE(svc->Expand(ctx, root_, std::string("pkg:") + lang + ":."));
    auto m = svc->Expand(ctx, root_, std::string("file:") + file);
    ASSERT_TRUE(m) << m.error().message();
    const Node* n = find(*m, std::string("file:") + file);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->status, kUnmapped);
    EXPECT_TRUE(n->why.starts_with("expansion failed: ")) << n->why;
    EXPECT_NE(n->why.find(server), std::string::npos) << n->why;
    EXPECT_NE(n->why.find("install"), std::string::npos) << n->why;
  }
  svc->Close();
}

TEST_F(LiveTest, PyrightListsFunctions) {
  VEMORA_NEED_TOOL(base::fs::stat(bin_ + "/pyright-langserver"), "pyright");
  write("app.py", "def first():\n    return 1\n\n\ndef second():\n    return first()\n");
  auto svc = NewLiveService({});
  auto ctx = base::Context::background();
  ASSERT_TRUE(svc->Current(ctx, root_));
  ASSERT_TRUE(svc->Expand(ctx, root_, "pkg:python:."));
  auto m = svc->Expand(ctx, root_, "file:app.py");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_NE(find(*m, "sym:app.py#first"), nullptr);
  EXPECT_NE(find(*m, "sym:app.py#second"), nullptr);
  svc->Close();
  EXPECT_EQ(processesLeftIn(root_), 0);
}

// Expands every symbol of one file through the package and the file, and answers the map.
Map expandAll(Service& svc, const std::string& root, const std::string& lang,
              const std::string& file, const std::vector<std::string>& names) {
  auto ctx = base::Context::background();
  EXPECT_TRUE(svc.Current(ctx, root));
  EXPECT_TRUE(svc.Expand(ctx, root, "pkg:" + lang + ":."));
  auto m = svc.Expand(ctx, root, "file:" + file);
  EXPECT_TRUE(m) << m.error().message();
  for (const auto& n : names) {
    m = svc.Expand(ctx, root, "sym:" + file + "#" + n);
    EXPECT_TRUE(m) << n << ": " << m.error().message();
  }
  return m ? *m : Map{};
}

// The status and reason of every named symbol of the file, "missing" for one not on the map.
std::vector<std::pair<std::string_view, std::string>> verdicts(
    const Map& m, const std::string& file, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string_view, std::string>> out;
  for (const auto& name : names) {
    const Node* n = find(m, "sym:" + file + "#" + name);
    out.emplace_back(n ? std::string_view(n->status) : "missing", n ? n->why : "");
  }
  return out;
}

constexpr const char* kNoDoor = "no door in its closure";

TEST_F(LiveTest, ACallTheServerCannotResolveIsNoProofOfPurity) {
  VEMORA_NEED_TOOL(base::fs::stat(bin_ + "/typescript-language-server"),
                   "typescript-language-server");
  // No @types/node here: the server resolves neither the module nor its function.
  write("package.json", R"({"name":"demo"})");
  write("tsconfig.json", R"({"compilerOptions":{"target":"es2022","lib":["es2022"]}})");
  write("disk.ts",
        "import { readFileSync } from \"fs\";\n\n"
        "export function load(p: string): string {\n  return readFileSync(p, \"utf8\");\n}\n\n"
        "export function size(xs: number[]): number {\n  return xs.map((x) => x + 1).length;\n}\n");
  auto svc = NewLiveService({});
  std::vector<std::string> names{"load", "size"};
  Map m = expandAll(*svc, root_, "ts", "disk.ts", names);
  EXPECT_EQ(verdicts(m, "disk.ts", names),
            (std::vector<std::pair<std::string_view, std::string>>{
                {kUnmapped, "calls readFileSync — not a known door, and not vouched for"},
                {kPure, kNoDoor}}));
  svc->Close();
}

TEST_F(LiveTest, PyrightDoorsAndUnresolvedCalls) {
  VEMORA_NEED_TOOL(base::fs::stat(bin_ + "/pyright-langserver"), "pyright");
  write("app.py",
        "import random\nimport subprocess\n\n\n"
        "def roll():\n    return random.random()\n\n\n"
        "def run():\n    return subprocess.run([\"ls\"])\n\n\n"
        "def add(a: int, b: int) -> int:\n    return a + b\n");
  auto svc = NewLiveService({});
  std::vector<std::string> names{"roll", "run", "add"};
  Map m = expandAll(*svc, root_, "python", "app.py", names);
  EXPECT_EQ(
      verdicts(m, "app.py", names),
      (std::vector<std::pair<std::string_view, std::string>>{
          {kEffect, "door: random.random"}, {kEffect, "door: subprocess.run"}, {kPure, kNoDoor}}));
  // pyright answers every overload of subprocess.run: the door is listed once all the same.
  const Node* run = find(m, "sym:app.py#run");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->doors, std::vector<std::string>{"subprocess.run"});
  svc->Close();
}

}  // namespace
}  // namespace runner::importer::probes
