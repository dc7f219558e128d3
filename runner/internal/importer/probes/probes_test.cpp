#include "runner/internal/importer/probes/probes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/proc/process.h"
#include "runner/internal/importer/resolve.h"
#include "tests/support/tempdir.h"

namespace runner::importer::probes {
namespace {

base::Context bg() { return base::Context::background(); }

// A language server on pipes that answers each method from a script: LSP_ANSWERS names a JSON
// object of method -> list of results, taken in turn, the last one repeated. Every message's
// method is logged to LSP_LOG, one a line.
constexpr const char* kScriptedServer = R"PL(
use JSON::PP;
$| = 1; binmode STDIN; binmode STDOUT;
open(my $af, '<', $ENV{LSP_ANSWERS}) or die; local $/; my $answers = decode_json(<$af>); close $af;
$/ = "\n";
open(my $log, '>>', $ENV{LSP_LOG}) or die;
while (1) {
  my $len;
  while (defined(my $line = <STDIN>)) {
    $line =~ s/[\r\n]+$//;
    last if $line eq '';
    $len = $1 if $line =~ /^content-length:\s*(\d+)/i;
  }
  last unless defined $len;
  my $body = '';
  while (length($body) < $len) {
    my $n = read(STDIN, $body, $len - length($body), length($body));
    last unless $n;
  }
  my $msg = decode_json($body);
  print $log "$msg->{method}\n"; $log->flush();
  exit 0 if $msg->{method} eq 'die';
  next unless defined $msg->{id};
  my $list = $answers->{$msg->{method}} || [undef];
  my $result = @$list > 1 ? shift @$list : $list->[0];
  my $out = encode_json({jsonrpc => "2.0", id => $msg->{id}, result => $result});
  print "Content-Length: " . length($out) . "\r\n\r\n$out";
}
)PL";

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *base::fs::realPath(tmp_.path());
    work_ = *base::fs::realPath(work_dir_.path());
    write(root_, "a.go", "package a\n");
    ASSERT_TRUE(base::fs::writeFileAtomic(work_ + "/server.pl", kScriptedServer, 0644));
  }
  static void write(const std::string& dir, const std::string& rel, const std::string& data) {
    std::string p = base::fs::join(dir, rel);
    std::filesystem::create_directories(base::fs::dirName(p));
    ASSERT_TRUE(base::fs::writeFileAtomic(p, data, 0644));
  }
  std::shared_ptr<liveSource> serve(const base::json::Value& answers) {
    conn_ = start(answers);
    return std::make_shared<liveSource>(conn_, readText);
  }
  ConnPtr start(const base::json::Value& answers) {
    EXPECT_TRUE(base::fs::writeFileAtomic(work_ + "/answers.json", base::json::encode(answers)));
    base::proc::Command cmd;
    cmd.argv = {"perl", work_ + "/server.pl"};
    cmd.env = std::vector<std::string>{"LSP_ANSWERS=" + work_ + "/answers.json",
                                       "LSP_LOG=" + work_ + "/log", "PATH=/usr/bin:/bin"};
    auto c = lsp::newClient(bg(), std::move(cmd));
    EXPECT_TRUE(c);
    return clientConn(std::move(*c));
  }
  std::vector<std::string> logged() {
    std::ifstream in(work_ + "/log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // What the server has been sent once `marker` comes back: requests are answered in order.
  std::vector<std::string> sentUpTo(const std::string& method) {
    (void)conn_->Call(bg(), "marker", base::json::Value::object(), nullptr);
    auto all = logged();
    std::vector<std::string> out;
    for (const auto& m : all) {
      if (m == "marker") break;
      if (m == method) out.push_back(m);
    }
    return out;
  }
  Node node(std::string level, std::string path, std::string name = "") {
    Node n;
    n.level = level;
    n.path = path;
    n.name = name;
    n.lang = "go";
    n.id = NodeID(level, path, level == "pkg" ? "go" : name);
    return n;
  }
  static base::json::Value sym(const std::string& name, int kind, int line, int ch) {
    return {{"name", name},
            {"kind", kind},
            {"range", {{"start", {{"line", line}, {"character", 0}}}}},
            {"selectionRange", {{"start", {{"line", line}, {"character", ch}}}}}};
  }
  static base::json::Value item(const std::string& name, const std::string& uri,
                                const std::string& detail = "") {
    return {{"to", {{"name", name}, {"kind", 12}, {"detail", detail}, {"uri", uri}}}};
  }

  testsupport::TempDir tmp_{"vemora-probe root"};
  testsupport::TempDir work_dir_{"vemora-probe-work"};
  std::string root_, work_;
  ConnPtr conn_;
};

TEST_F(ProbeTest, SymbolsAfterEmptyAnswersAndOneAnnouncement) {
  base::json::Value cls = sym("T", 5, 1, 5);
  cls["children"] = base::json::Value::array({sym("Method", 6, 2, 1)});
  auto src =
      serve({{"textDocument/documentSymbol",
              {base::json::Value::array(), nullptr,
               base::json::Value::array({sym("Run", 12, 3, 5), cls, sym("New", 9, 7, 2)})}}});
  langProbe probe("go", src);
  auto x = probe.Expand(bg(), root_, node("file", "a.go"));
  ASSERT_TRUE(x) << x.error().message();
  ASSERT_EQ(x->nodes.size(), 2u);
  EXPECT_EQ(x->nodes[0].id, "sym:a.go#Run");
  EXPECT_EQ(x->nodes[0].line, 3);
  EXPECT_EQ(x->nodes[0].character, 5);
  EXPECT_EQ(x->nodes[0].why, "not expanded");
  EXPECT_EQ(x->nodes[1].name, "New");
  ASSERT_EQ(x->edges.size(), 2u);
  EXPECT_EQ(x->edges[0], (Edge{"file:a.go", "sym:a.go#Run", "contains"}));

  ASSERT_TRUE(probe.Expand(bg(), root_, node("file", "a.go")));
  EXPECT_EQ(sentUpTo("textDocument/documentSymbol").size(), 4u);
  EXPECT_EQ(sentUpTo("textDocument/didOpen").size(), 1u);
}

TEST_F(ProbeTest, AClassAloneGivesNoSymbolsAtOnce) {
  base::json::Value cls = sym("T", 5, 1, 5);
  cls["children"] = base::json::Value::array({sym("Method", 6, 2, 1)});
  auto src = serve({{"textDocument/documentSymbol", {base::json::Value::array({cls})}}});
  langProbe probe("go", src);
  auto x = probe.Expand(bg(), root_, node("file", "a.go"));
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->nodes.empty());
  EXPECT_EQ(sentUpTo("textDocument/documentSymbol").size(), 1u);
}

TEST_F(ProbeTest, CallsBecomeEdgesDoorsAndUnknowns) {
  std::string here = fileURI(root_, "b.go");
  auto src =
      serve({{"textDocument/documentSymbol", {base::json::Value::array({sym("Do", 12, 4, 5)})}},
             {"textDocument/prepareCallHierarchy",
              {base::json::Value::array({{{"name", "Do"}, {"uri", fileURI(root_, "a.go")}}})}},
             {"callHierarchy/outgoingCalls",
              {base::json::Value::array(
                  {item("Helper", here),
                   item("Split", "file:///usr/lib/go/strings.go", "strings • strings.go"),
                   item("Get", "file:///usr/lib/go/net/http/client.go", "net/http • client.go"),
                   item("Get", "file:///usr/lib/go/net/http/client.go", "net/http • client.go"),
                   item("Mystery", "file:///opt/x/y.go", "example.org/odd • y.go"),
                   item("Mystery", "file:///opt/x/y.go", "example.org/odd • y.go"),
                   item("Lost", "")})}}});
  langProbe probe("go", src);
  auto x = probe.Expand(bg(), root_, node("sym", "a.go", "Do"));
  ASSERT_TRUE(x) << x.error().message();
  ASSERT_EQ(x->nodes.size(), 1u);
  const Node& n = x->nodes[0];
  EXPECT_TRUE(n.expanded);
  EXPECT_EQ(n.line, 4);
  EXPECT_EQ(n.character, 5);
  EXPECT_EQ(n.doors, std::vector<std::string>{"net/http.Get"});
  // A callee without a usable location is named too: it is as unknown as one outside the tables.
  EXPECT_EQ(n.unknowns, (std::vector<std::string>{"example.org/odd.Mystery", "Lost"}));
  EXPECT_TRUE(n.dynamic);
  ASSERT_EQ(x->edges.size(), 1u);
  EXPECT_EQ(x->edges[0], (Edge{"sym:a.go#Do", "sym:b.go#Helper", "uses"}));
}

// pyright answers each overload of subprocess.run apart and leaves random.random() out of its
// outgoing calls; both are doors of the Python table.
TEST_F(ProbeTest, PythonDoorsOnceEachAndUnansweredCallsByName) {
  write(root_, "a.py",
        "import random, subprocess\n"
        "def f():\n"
        "    subprocess.run([\"ls\"])\n"
        "    return random.random()\n");
  base::json::Value f = sym("f", 12, 1, 4);
  f["range"]["end"] = {{"line", 3}, {"character", 26}};
  base::json::Value run = item("run", "file:///opt/pyright/typeshed/stdlib/subprocess.pyi",
                               "(subprocess.pyi) · Standard library");
  run["fromRanges"] = base::json::Value::array(
      {{{"start", {{"line", 2}, {"character", 15}}}, {"end", {{"line", 2}, {"character", 18}}}}});
  auto src =
      serve({{"textDocument/documentSymbol", {base::json::Value::array({f})}},
             {"textDocument/prepareCallHierarchy",
              {base::json::Value::array({{{"name", "f"}, {"uri", fileURI(root_, "a.py")}}})}},
             {"callHierarchy/outgoingCalls", {base::json::Value::array({run, run, run})}}});
  langProbe probe("python", src);
  Node s = node("sym", "a.py", "f");
  s.lang = "python";
  s.line = 1;
  s.character = 4;
  auto x = probe.Expand(bg(), root_, s);
  ASSERT_TRUE(x) << x.error().message();
  const Node& n = x->nodes[0];
  EXPECT_EQ(n.doors, (std::vector<std::string>{"subprocess.run", "random.random"}));
  EXPECT_TRUE(n.unknowns.empty());
  EXPECT_FALSE(n.dynamic);
  auto resolved = Resolve({n}, {}, {});
  EXPECT_EQ(resolved[0].status, kEffect);
  EXPECT_EQ(resolved[0].why, "door: subprocess.run");
}

TEST_F(ProbeTest, EmptyCallHierarchyIsDynamic) {
  auto src = serve({{"textDocument/prepareCallHierarchy", {base::json::Value::array()}}});
  langProbe probe("go", src);
  Node s = node("sym", "a.go", "Do");
  s.line = 2;
  auto x = probe.Expand(bg(), root_, s);
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->nodes[0].dynamic);
  EXPECT_TRUE(x->nodes[0].unknowns.empty());
  EXPECT_EQ(sentUpTo("textDocument/documentSymbol").size(), 0u);
}

TEST_F(ProbeTest, PathsLeavingTheRootAreRefused) {
  auto src = serve(base::json::Value::object());
  langProbe probe("go", src);
  for (std::string level : {"pkg", "file"}) {
    SCOPED_TRACE(level);
    auto x = probe.Expand(bg(), root_, node(level, "../elsewhere"));
    ASSERT_FALSE(x);
    EXPECT_TRUE(base::isInputErr(x.error()));
  }
}

TEST_F(ProbeTest, PackageListsItsOwnFiles) {
  write(root_, "go.mod", "module m\n");
  write(root_, "sub/b.go", "package sub\n");
  write(root_, "nested/go.mod", "module n\n");
  write(root_, "nested/c.go", "package n\n");
  write(root_, "vendor/d.go", "package d\n");
  write(root_, "notes.txt", "x\n");
  langProbe probe("go", nullptr);
  auto x = probe.Expand(bg(), root_, node("pkg", "."));
  ASSERT_TRUE(x);
  std::vector<std::string> ids;
  for (const auto& n : x->nodes) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"file:a.go", "file:sub/b.go"}));
  EXPECT_EQ(x->edges[1], (Edge{"pkg:go:.", "file:sub/b.go", "contains"}));

  langProbe rust("rust", nullptr);
  write(root_, "src/lib.rs", "fn main() {}\n");
  auto r = rust.Expand(bg(), root_, node("pkg", "."));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->nodes.size(), 1u);
  EXPECT_EQ(r->nodes[0].lang, "rust");
}

TEST_F(ProbeTest, PoolReplacesAServerThatDied) {
  auto pool = NewPool([this](const base::Context&, const std::string&, const std::string&)
                          -> base::Result<ConnPtr> { return start(base::json::Value::object()); },
                      std::chrono::seconds(300));
  auto first = pool->Get(bg(), root_, "go");
  ASSERT_TRUE(first);
  auto died = (*first)->Call(bg(), "die", base::json::Value::object(), nullptr);
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().message(), "language server exited");
  auto second = pool->Get(bg(), root_, "go");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE((*second)->Call(bg(), "echo", base::json::Value::object(), nullptr));
  pool->CloseAll();
}

TEST(Probes, SmallFunctions) {
  EXPECT_EQ(fileURI("/home/u/repo", "src/x.go"), "file:///home/u/repo/src/x.go");
  EXPECT_EQ(fileURI("/home/u/my repo", "a#b.go"), "file:///home/u/my%20repo/a%23b.go");
  EXPECT_EQ(filePath("file:///home/u/my%20repo/a.go"), "/home/u/my repo/a.go");
  EXPECT_EQ(filePath("https://x/y"), "");
  struct {
    std::string path, id;
  } ids[] = {{"a.go", "go"},          {"a.PY", "python"},
             {"a.ts", "typescript"},  {"a.tsx", "typescriptreact"},
             {"a.mjs", "javascript"}, {"a.jsx", "javascriptreact"},
             {"Makefile", ""},        {"x.d/file", ""}};
  for (const auto& c : ids) EXPECT_EQ(languageID(c.path), c.id) << c.path;
  struct {
    std::string path, detail, module;
  } mods[] = {
      {"/usr/lib/go/net/http/client.go", "net/http • client.go", "net/http"},
      {"/r/node_modules/@scope/pkg/index.js", "", "@scope/pkg"},
      {"/r/node_modules/@scope/pkg/index.js", " • index.js", "@scope/pkg"},
      {"/r/node_modules/lodash/fp.js", "", "lodash"},
      {"/r/node_modules/@scope", "", "@scope"},
      {"/usr/lib/x.py", "  os.path ", "os.path"},
      {"/usr/lib/x.py", "", ""},
      // pyright names the file alone; the module comes from the path.
      {"/n/node_modules/pyright/dist/typeshed-fallback/stdlib/subprocess.pyi",
       "(subprocess.pyi) · Standard library", "subprocess"},
      {"/n/typeshed-fallback/stdlib/os/path.pyi", "(path.pyi) · Standard library", "os.path"},
      {"/n/typeshed-fallback/stdlib/json/__init__.pyi", "(__init__.pyi) · Standard library",
       "json"},
      {"/v/lib/python3.11/site-packages/requests/api.py", "(api.py)", "requests.api"},
      {"/n/typeshed-fallback/stubs/requests/requests/api.pyi", "(api.pyi)", "requests.api"},
  };
  for (const auto& c : mods) EXPECT_EQ(moduleOf(c.path, c.detail), c.module) << c.path;
  EXPECT_EQ(qualify("m", "f"), "m.f");
  EXPECT_EQ(qualify("", "f"), "f");
  EXPECT_EQ(qualify("m", ""), "m");

  auto t = classify("/r", "F", 12, "", "file:///r/pkg/a.go");
  EXPECT_EQ(t.File, "pkg/a.go");
  EXPECT_FALSE(t.External);
  t = classify("/r", "F", 12, "", "file:///r/node_modules/@s/p/i.js");
  EXPECT_TRUE(t.External);
  EXPECT_EQ(t.Module, "@s/p");
  t = classify("/r", "F", 12, "", "file:///rx/a.go");
  EXPECT_TRUE(t.External);
  EXPECT_TRUE(classify("/r", "F", 12, "", "untitled:1").Unresolved);
}

TEST(Probes, CallSitesAsWritten) {
  using Sites = std::vector<callSite>;
  EXPECT_EQ(callSites("export function load(p: string) {\n"
                      "  if (p) return fs.readFileSync(p, \"x(y)\"); // f(z)\n"
                      "  /* g() */ const d = new Date(0);\n"
                      "  return `${h(1)}` + a?.b(2) + é(3);\n}\n",
                      "ts"),
            (Sites{{"fs.readFileSync", 1, 19}, {"a.b", 3, 24}, {"é", 3, 31}}));
  EXPECT_EQ(callSites("def roll(n):\n"
                      "    \"\"\"f(x) \"quoted\" \"\"\"\n"
                      "    if (n): return random.random()  # g()\n"
                      "    return [str(i) for i in range(n)] and not (n)\n",
                      "python"),
            (Sites{{"random.random", 2, 26}, {"str", 3, 12}, {"range", 3, 28}}));
}

}  // namespace
}  // namespace runner::importer::probes
