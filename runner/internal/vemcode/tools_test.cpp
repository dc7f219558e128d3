#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/fs.h"
#include "runner/internal/vemcode/internal.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::vemcode {
namespace {

namespace json = base::json;
namespace fs = base::fs;

void writeFile(const std::string& path, const std::string& text) {
  (void)fs::makeDirAll(fs::dirName(path));
  std::ofstream(path, std::ios::binary) << text;
}

std::shared_ptr<Tool> tool(std::string_view name) {
  for (auto& t : DefaultTools()) {
    if (t->Name() == name) return t;
  }
  return nullptr;
}

base::Result<std::string> call(std::string_view name, const std::string& root,
                               const json::Value& args) {
  return tool(name)->Call(base::Context::background(), root, json::encode(args));
}

std::string ok(const base::Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : "";
}

std::string err(const base::Result<std::string>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().message();
}

class ToolsTest : public ::testing::Test {
 protected:
  ToolsTest() : root(*fs::realPath(dir / "repo")) {}
  testsupport::TempDir dir;
  bool made = fs::makeDirAll(dir / "repo").has_value();
  std::string root;
};

TEST_F(ToolsTest, TheFiveToolsInOrder) {
  std::vector<std::string> names;
  for (const auto& t : DefaultTools()) names.push_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"list_dir", "read_file", "search", "edit_file",
                                             "run_command"}));
  ToolDef edit = tool("edit_file")->Schema();
  EXPECT_EQ(edit.parameters["type"], "object");
  EXPECT_EQ(edit.parameters["required"], json::Value({"path", "blocks"}));
  EXPECT_EQ(edit.parameters["properties"]["blocks"]["type"], "string");
  EXPECT_NE(edit.description.find("<<<<<<< SEARCH\n"), std::string::npos);
  EXPECT_EQ(tool("read_file")->Schema().parameters["properties"]["from"]["type"], "integer");
  EXPECT_FALSE(tool("search")->Effect());
  EXPECT_TRUE(tool("run_command")->Effect());
}

TEST_F(ToolsTest, InsideKeepsPathsInTheRepository) {
  fs::makeDirAll(root + "/sub");
  fs::makeDirAll(dir / "outside");
  fs::symlink(dir / "outside", root + "/out");
  fs::symlink("sub", root + "/in");
  struct Case {
    std::string rel;
    std::string want;  // "" for refused
    std::string error;
  } cases[] = {
      {"../x", "", "path leaves the repository: \"../x\""},
      {"a/../../x", "", "path leaves the repository: \"a/../../x\""},
      {"/etc", "", "path must be relative to the repository root: \"/etc\""},
      {"out/secret.txt", "", "path leaves the repository: \"out/secret.txt\""},
      {"out", "", "path leaves the repository: \"out\""},
      {"new1/new2/f.txt", root + "/new1/new2/f.txt", ""},
      {"in/f.txt", root + "/sub/f.txt", ""},
      {"", root, ""},
      {".", root, ""},
      {" sub/./x/.. ", root + "/sub", ""},
  };
  for (const auto& c : cases) {
    auto r = Inside(root, c.rel);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.rel << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(Inside(" ", "x").error().message(), "no repository root");
  EXPECT_TRUE(Inside(dir / "missing", "x")
                  .error()
                  .message()
                  .starts_with("repository root is unreadable: "));
  // A root reached through a link answers in the real root's form.
  fs::symlink(root, dir / "alias");
  EXPECT_EQ(*Inside(dir / "alias", "sub"), root + "/sub");
}

TEST_F(ToolsTest, ListDirShowsFoldersFirstAndStopsAt200) {
  EXPECT_EQ(ok(call("list_dir", root, {{"path", ""}})), ".\n(empty)\n");
  for (int i = 0; i < 200; ++i) writeFile(fmt::format("{}/many/f{:03}", root, i), "xy");
  fs::makeDirAll(root + "/many/zdir");
  std::string out = ok(call("list_dir", root, {{"path", "many"}}));
  auto lines = base::split(out, '\n');
  ASSERT_EQ(lines.size(), 203u);  // header, 200 entries, the note, ""
  EXPECT_EQ(lines[0], "many");
  EXPECT_EQ(lines[1], "zdir/");
  EXPECT_EQ(lines[2], "f000 (2 bytes)");
  EXPECT_EQ(lines[201], "… 1 more entries not shown");
  EXPECT_EQ(ok(call("list_dir", root, {{"path", "."}})), ".\nmany/\n");
  EXPECT_TRUE(err(call("list_dir", root, {{"path", "nope"}})).starts_with("cannot list nope: "));
  EXPECT_TRUE(err(call("list_dir", root, {{"path", 5}}))
                  .starts_with("the arguments are not the shape this tool takes: "));
}

TEST_F(ToolsTest, ReadFileRanges) {
  writeFile(root + "/two.txt", "a\nb\n");
  struct Case {
    int from, to;
    std::string want;
  } cases[] = {
      {0, 0, "two.txt (lines 1-3 of 3)\na\nb\n\n"},
      {2, 2, "two.txt (lines 2-2 of 3)\nb\n"},
      {2, 99, "two.txt (lines 2-3 of 3)\nb\n\n"},
      {3, 2, "two.txt (lines 3-2 of 3)\n\n"},
      {4, 0, "two.txt has 3 lines; line 4 does not exist\n"},
      {9, 5, "two.txt has 3 lines; line 9 does not exist\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok(call("read_file", root, {{"path", "two.txt"}, {"from", c.from}, {"to", c.to}})),
              c.want)
        << c.from << "-" << c.to;
  }
  EXPECT_EQ(ok(call("read_file", root, {{"path", "two.txt"}, {"to", nullptr}})),
            "two.txt (lines 1-3 of 3)\na\nb\n\n");
  EXPECT_TRUE(err(call("read_file", root, {{"path", "two.txt"}, {"from", 1.5}}))
                  .starts_with("the arguments are not the shape this tool takes: "));
  EXPECT_TRUE(err(call("read_file", root, {{"path", "gone"}})).starts_with("cannot read gone: "));

  std::string line(99, 'q');
  std::string big;
  for (int i = 0; i < 1000; ++i) big += line + "\n";  // 100,000 bytes
  writeFile(root + "/big.txt", big);
  std::string out = ok(call("read_file", root, {{"path", "big.txt"}}));
  EXPECT_TRUE(out.starts_with("big.txt (lines 1-1001 of 1001)\n"));
  EXPECT_TRUE(out.ends_with("\n… truncated at 65536 bytes — ask for a line range to see more\n"));
  std::string header = "big.txt (lines 1-1001 of 1001)\n";
  std::string sel = out.substr(header.size(), out.find("\n…") - header.size());
  EXPECT_EQ(sel.size(), 65499u);  // 655 whole lines, cut at the last newline
  EXPECT_EQ(sel.back(), 'q');
}

TEST_F(ToolsTest, ReadFileLooksOnlyAtTheFirstSixteenMiB) {
  // Three GiB that take no disk: a few lines, then zeros.
  const std::string path = root + "/huge.bin";
  writeFile(path, "one\ntwo\nthree\n");
  ASSERT_EQ(::truncate(path.c_str(), int64_t{3} << 30), 0);
  std::string out = ok(call("read_file", root, {{"path", "huge.bin"}, {"from", 2}, {"to", 3}}));
  EXPECT_EQ(out,
            "huge.bin (lines 2-3 of 4)\ntwo\nthree\n"
            "… only the first 16777216 of 3221225472 bytes were read\n");
}

TEST_F(ToolsTest, GlobsWithManyStarsStayCheap) {
  const std::string name(4000, 'a');
  EXPECT_FALSE(globMatches("*a*a*a*a*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(globMatches("*a*a*a*a*a*a*a*a*a*a*a*a*", name));
  EXPECT_FALSE(globMatches("*a*a*a*a*a*a*/b", name + "/c"));
}

TEST_F(ToolsTest, SearchGlobsSkipsAndLimits) {
  writeFile(root + "/a/b/deep.go", "needle here\n");
  writeFile(root + "/top.go", "no\n");
  writeFile(root + "/src/app.ts", "x needle\r\n");
  writeFile(root + "/src/inner/app.ts", "needle\n");
  writeFile(root + "/x/node_modules/dep.go", "needle\n");
  writeFile(root + "/.git/HEAD", "needle\n");
  writeFile(root + "/bin.dat", std::string("needle\0\n", 8));
  writeFile(root + "/long.txt", "needle" + std::string(400, 'z') + "\n");

  EXPECT_EQ(ok(call("search", root, {{"query", "needle"}, {"glob", "*.go"}})),
            "a/b/deep.go:1: needle here\n");
  EXPECT_EQ(ok(call("search", root, {{"query", "needle"}, {"glob", "src/*.ts"}})),
            "src/app.ts:1: x needle\n");
  std::string all = ok(call("search", root, {{"query", "needle"}}));
  EXPECT_EQ(all.find("node_modules"), std::string::npos);
  EXPECT_EQ(all.find(".git"), std::string::npos);
  EXPECT_EQ(all.find("bin.dat"), std::string::npos);
  EXPECT_NE(all.find("long.txt:1: needle" + std::string(294, 'z') + "…\n"), std::string::npos);
  EXPECT_EQ(ok(call("search", root, {{"query", "absent"}, {"glob", "*.go"}})),
            "no matches for \"absent\" in 2 files\n");
  EXPECT_EQ(err(call("search", root, {{"query", "  "}})), "search needs a non-empty query");

  std::string lines;
  for (int i = 0; i < 150; ++i) lines += "hit\n";
  writeFile(root + "/hits/many.txt", lines);
  std::string out = ok(call("search", root, {{"query", "hit"}, {"glob", "many.txt"}}));
  auto rows = base::split(out, '\n');
  ASSERT_EQ(rows.size(), 102u);
  EXPECT_EQ(rows[99], "hits/many.txt:100: hit");
  EXPECT_EQ(rows[100], "… stopped at 100 matches — narrow the query or add a glob");
}

// A cancel reaches the search in the middle of one long file, not only between files.
TEST(SearchLines, ACancelStopsInsideAFile) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "hay\n";
  text += "needle\n";
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  struct Case {
    bool cancelled;
    SearchStop stop;
    std::string out;
  } cases[] = {{false, SearchStop::kEnd, "big.txt:10001: needle\n"},
               {true, SearchStop::kCancelled, ""}};
  for (const auto& c : cases) {
    if (c.cancelled) cancel();
    std::string out;
    int matches = 0;
    EXPECT_EQ(searchLines(ctx, "big.txt", text, "needle", out, matches), c.stop);
    EXPECT_EQ(out, c.out);
  }
}

TEST(GlobMatches, OwnShellPatterns) {
  struct Case {
    std::string pattern, path;
    bool want;
  } cases[] = {
      {"", "any/thing", true},
      {"*.go", "a/b/c.go", true},
      {"*.go", "a/b/c.ts", false},
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/x/a.ts", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"a?b", "a/b", false},
      {"*", "dir/", true},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[!a]", "b", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[", "[", false},
      {"[]", "x", false},
      {"é?", "éa", true},
      {"?", "é", true},
      {"src/**/a.ts", "src/x/a.ts", true},
      {"a*", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatches(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
  }
}

TEST(GlobMatches, AReversedRangeHoldsNothing) {
  struct Case {
    std::string pattern, path;
    bool want;
  } cases[] = {
      {"[z-a]", "m", false},
      {"[z-a]", "a", false},
      {"[z-a]", "z", false},
      {"[^z-a]", "m", true},
      {"[^z-a]", "z", true},
      {"[z-ab]", "b", true},
      {"[z-ab]", "c", false},
      {"[z-a]*", "zoo", false},
      {"*.[z-a]", "x.c", false},
      {"[^z-a].txt", "src/a.txt", true},
      {"src/[9-0]*", "src/5x", false},
      {"[\u00E9-a]", "b", false},
      {"[\u00E9-a]", "\u00E9", false},
      {"[b-b]", "b", true},
      {"[z-]", "z", false},  // a range without its end stays malformed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatches(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
  }
}

TEST(ClipBytes, CutsAtALineEnd) {
  EXPECT_EQ(clipBytes("short", 10), "short");
  EXPECT_EQ(clipBytes("ab\ncd\nef", 6), "ab\ncd\n… output truncated at 6 bytes (3 more)\n");
  EXPECT_EQ(clipBytes("abcdefgh", 4), "abcd\n… output truncated at 4 bytes (4 more)\n");
  EXPECT_EQ(clipBytes("\nbcdefgh", 4), "\nbcd\n… output truncated at 4 bytes (4 more)\n");
}

TEST_F(ToolsTest, RunCommandOutcomes) {
  EXPECT_EQ(
      err(call("run_command", root, {{"command", "echo out; echo err >&2; exit 3"}, {"why", "w"}})),
      "out\nerr\n\nexit status 3");
  EXPECT_EQ(ok(call("run_command", root, {{"command", "true"}, {"why", "w"}})), "(no output)\n");
  EXPECT_EQ(ok(call("run_command", root, {{"command", "pwd"}, {"why", "w"}})), root + "\n");
  EXPECT_EQ(err(call("run_command", root, {{"command", " "}, {"why", "w"}})),
            "run_command needs a command");

  auto slow = runCommandWithLimit(std::chrono::milliseconds(300));
  auto r = slow->Call(base::Context::background(), root,
                      R"({"command":"echo started; exec sleep 30","why":"w"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the command ran longer than 300ms and was stopped\nstarted\n");
}

TEST_F(ToolsTest, RunCommandChildrenGetNoCredentials) {
  testsupport::ScopedEnv env;
  const std::vector<std::string> secret = {
      "VEMORA_M2M_TOKEN",   "TERMINAL_TOKEN",          "LINEAR_API_KEY",
      "VEMORA_LLM_KEY",     "ANTHROPIC_API_KEY",       "ORCHESTRATOR_TOKEN",
      "RECALL_CLOUD_TOKEN", "KORVEL_HOST_PG_PASSWORD", "VEMORA_ASKPASS_NONCE"};
  for (const auto& name : secret) env.set(name, "secret-" + name);
  env.set("VEMCODE_TEST_KEEP", "kept");
  std::string out = ok(call("run_command", root, {{"command", "env"}, {"why", "w"}}));
  for (const auto& name : secret) EXPECT_EQ(out.find(name + "="), std::string::npos) << name;
  EXPECT_EQ(out.find("secret-"), std::string::npos);
  EXPECT_NE(out.find("VEMCODE_TEST_KEEP=kept"), std::string::npos);
}

TEST_F(ToolsTest, RunCommandPlansTheCommandAndItsReason) {
  auto t = tool("run_command");
  auto* planner = dynamic_cast<Planner*>(t.get());
  ASSERT_NE(planner, nullptr);
  auto a = planner->Plan(root, R"({"command":"make  test","why":"  to check \n"})", Palette{});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Kind, "run");
  EXPECT_EQ(a->Command, "make  test");
  EXPECT_EQ(a->Preview, "to check");
  EXPECT_EQ(a->Path, "");
}

TEST_F(ToolsTest, EditFilePlansThenWritesKeepingTheMode) {
  writeFile(root + "/run.sh", "#!/bin/sh\necho old\n");
  ASSERT_EQ(::chmod((root + "/run.sh").c_str(), 0755), 0);
  auto t = tool("edit_file");
  auto* planner = dynamic_cast<Planner*>(t.get());
  std::string args = json::encode(json::Value{
      {"path", "run.sh"},
      {"blocks", "<<<<<<< SEARCH\necho old\n=======\necho new\necho more\n>>>>>>> REPLACE"}});
  Palette pal;
  pal.Add = "+[";
  pal.Reset = "]";
  auto a = planner->Plan(root, args, pal);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->Kind, "write");
  EXPECT_EQ(a->Path, "run.sh (+2 −1)");
  EXPECT_EQ(a->Preview, "  #!/bin/sh]\n- echo old]\n+[+ echo new]\n+[+ echo more]\n  ]\n");
  EXPECT_EQ(*fs::readFile(root + "/run.sh"), "#!/bin/sh\necho old\n");  // planning writes nothing

  EXPECT_EQ(ok(t->Call(base::Context::background(), root, args)), "wrote run.sh (+2 −1)\n");
  EXPECT_EQ(*fs::readFile(root + "/run.sh"), "#!/bin/sh\necho new\necho more\n");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The same change again no longer fits.
  EXPECT_EQ(err(t->Call(base::Context::background(), root, args)),
            "not_found: the text to replace is not in this file — it may have changed since the "
            "answer was written");
}

TEST_F(ToolsTest, EditFileCreatesNewFilesAndRefusesWhatItCannotRead) {
  auto t = tool("edit_file");
  std::string create = json::encode(json::Value{
      {"path", "n1/n2/new.txt"}, {"blocks", "<<<<<<< SEARCH\n=======\nhello\n>>>>>>> REPLACE"}});
  EXPECT_EQ(ok(t->Call(base::Context::background(), root, create)),
            "wrote n1/n2/new.txt (+1 −0)\n");
  EXPECT_EQ(*fs::readFile(root + "/n1/n2/new.txt"), "hello");
  EXPECT_EQ(
      err(t->Call(base::Context::background(), root, R"({"path":"x.txt","blocks":"just prose"})")),
      "no SEARCH/REPLACE blocks in this change — each one is <<<<<<< SEARCH … ======= … "
      ">>>>>>> REPLACE");
  EXPECT_EQ(
      err(t->Call(base::Context::background(), root,
                  R"({"path":"../x.txt","blocks":"<<<<<<< SEARCH\n=======\nx\n>>>>>>> REPLACE"})")),
      "path leaves the repository: \"../x.txt\"");
}

}  // namespace
}  // namespace runner::vemcode
