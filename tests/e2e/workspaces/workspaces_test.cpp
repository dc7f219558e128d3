// A real runner over real git repositories in temporary folders: listing, cloning, local
// projects, the project snapshot, files and folders, materialize, groups and the path guards.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "runner/internal/projectid/projectid.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"

namespace {

using base::http::Headers;
using base::json::Value;

constexpr const char* kToken = "ws-e2e-token-0123456789abcdef0123456789abcdef0123456789abcdef";

std::string tempDir() { return testsupport::tempDir("ws-e2e"); }

// Git isolated from the machine: its own HOME, no system config, a fixed first branch.
std::vector<std::string> gitEnv(const std::string& home) {
  return {"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1"};
}

std::string git(const std::string& home, const std::string& dir, std::vector<std::string> args) {
  base::proc::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.env = gitEnv(home);
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.stderrMode = base::proc::Output::kCapture;
  auto o = base::proc::run(base::Context::background(), std::move(cmd));
  EXPECT_TRUE(o.ok()) << "git " << (args.empty() ? "" : args[0]) << ": " << o.stderrText;
  return o.stdoutText;
}

void put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::fs::makeDirAll(base::fs::dirName(path)));
  ASSERT_TRUE(base::fs::writeFileAtomic(path, data, 0644));
}

// The runner of the suite, with git isolated from the machine like the test's own git.
testsupport::RunnerProcess* startRunner(const std::string& dir) {
  auto env = gitEnv(dir + "/home");
  env.push_back("WORKSPACES_DIR=" + dir + "/fh/workspaces");
  env.push_back("RUNNER_PID_FILE=" + dir + "/runner.pid");
  env.push_back("FLEET_SLOTS=0");
  return new testsupport::RunnerProcess(std::move(env), kToken);
}

class WorkspacesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(tempDir());
    home_ = new std::string(*dir_ + "/home");
    root_ = new std::string(*dir_ + "/fh/workspaces");
    ASSERT_TRUE(base::fs::makeDirAll(*home_));
    put(*home_ + "/.gitconfig",
        "[init]\n\tdefaultBranch = main\n[user]\n\tname = Tester\n\temail = t@example.invalid\n");
    // A bare repository with one commit, the origin of the clone cases.
    bare_ = new std::string(*dir_ + "/origin.git");
    std::string seed = *dir_ + "/seed";
    ASSERT_TRUE(base::fs::makeDirAll(seed));
    git(*home_, seed, {"init", "-q"});
    put(seed + "/README.md", "# seed\n");
    git(*home_, seed, {"add", "-A"});
    git(*home_, seed, {"commit", "-q", "-m", "seed"});
    git(*home_, seed, {"branch", "feature"});
    git(*home_, *dir_, {"clone", "-q", "--bare", seed, *bare_});
    runner_ = startRunner(*dir_);
  }
  static void TearDownTestSuite() {
    delete runner_;
    (void)base::fs::removeAll(*dir_);
    delete dir_;
    delete home_;
    delete root_;
    delete bare_;
  }
  void SetUp() override { ASSERT_TRUE(runner_->healthy()); }

  // A fresh workspace id cloned from the bare repository.
  static std::string cloned(const std::string& id) {
    Value b = {{"id", id}, {"gitUrl", *bare_}, {"ref", ""}};
    Value v = runner_->json("POST", "/workspaces", b, 200);
    EXPECT_EQ(v.value("fresh", false), true) << v.dump();
    return id;
  }

  static std::string* dir_;
  static std::string* home_;
  static std::string* root_;
  static std::string* bare_;
  static testsupport::RunnerProcess* runner_;
};
std::string* WorkspacesTest::dir_ = nullptr;
std::string* WorkspacesTest::home_ = nullptr;
std::string* WorkspacesTest::root_ = nullptr;
std::string* WorkspacesTest::bare_ = nullptr;
testsupport::RunnerProcess* WorkspacesTest::runner_ = nullptr;

TEST_F(WorkspacesTest, EnsureCloneInitAndList) {
  Value v = runner_->json("POST", "/workspaces",
                          Value{{"id", "cl"}, {"gitUrl", *bare_}, {"ref", "feature"}}, 200);
  EXPECT_EQ(v["id"], "cl");
  EXPECT_EQ(v["path"], *root_ + "/cl");
  EXPECT_EQ(v["branch"], "feature");
  EXPECT_EQ(v["fresh"], true);
  // Existing: no clone, whatever the url says.
  v = runner_->json("POST", "/workspaces", Value{{"id", "cl"}, {"gitUrl", "/nowhere"}}, 200);
  EXPECT_EQ(v["fresh"], false);
  EXPECT_EQ(v["branch"], "feature");

  v = runner_->json("POST", "/workspaces", Value{{"id", "empty"}}, 200);
  EXPECT_EQ(v["branch"], "main");
  EXPECT_EQ(git(*home_, *root_ + "/empty", {"log", "--format=%s"}), "workspace\n");

  // Bad input, each with its code and text; nothing left behind.
  struct Case {
    Value body;
    int status;
    std::string message;
  } cases[] = {
      {Value{{"id", "../x"}}, 400, "workspace id must match [A-Za-z0-9._-]+ (no path separators)"},
      {Value{{"id", "cl"}, {"ref", "-x"}}, 400,
       "ref must be a plain git ref (no leading dash, no whitespace)"},
      {Value{{"id", "new1"}, {"gitUrl", "-uhelp"}}, 400, "gitUrl must not start with '-'"},
      // A folder of this computer is named as the client named it, never by the root's path.
      {Value{{"id", "new2"}, {"gitUrl", "../origin.git"}}, 400,
       "gitUrl \"../origin.git\" names a folder by a relative path"},
      {Value{{"id", "new3"}, {"gitUrl", *dir_ + "/nowhere"}}, 400,
       "gitUrl \"" + *dir_ + "/nowhere\": no such folder"},
      {Value{{"id", "new4"}, {"gitUrl", "file://" + *home_}}, 400,
       "gitUrl \"file://" + *home_ + "\" is not a git repository"},
      {Value{{"id", ".worktrees"}, {"gitUrl", *bare_}}, 400,
       "\".worktrees\" is a folder the runner keeps for itself, not a workspace id"},
      {Value{{"id", ".vemora"}}, 400,
       "\".vemora\" is a folder the runner keeps for itself, not a workspace id"},
  };
  for (const auto& c : cases) {
    Value e = runner_->json("POST", "/workspaces", c.body, c.status);
    EXPECT_EQ(e["error"], "bad_request");
    EXPECT_EQ(e["message"], c.message);
  }
  auto bad = runner_->send("POST", "/workspaces", "{nope");
  EXPECT_EQ(bad.status, 400);
  Value e = runner_->json("POST", "/workspaces",
                          Value{{"id", "badref"}, {"gitUrl", *bare_}, {"ref", "no-such"}}, 500);
  EXPECT_EQ(e["error"], "ensure_failed");
  EXPECT_FALSE(base::fs::lstat(*root_ + "/badref"));

  for (const char* id : {"new2", "new3", "new4", ".worktrees", ".vemora"}) {
    EXPECT_FALSE(base::fs::lstat(*root_ + "/" + id)) << id;
  }

  // Dirty and upstream in the listing; a folder without .git is not listed, nor made one.
  put(*root_ + "/cl/untracked.txt", "x");
  ASSERT_TRUE(base::fs::makeDirAll(*root_ + "/notrepo"));
  e = runner_->json("POST", "/workspaces", Value{{"id", "notrepo"}}, 400);
  EXPECT_EQ(e["message"], "\"notrepo\" exists in the workspaces root but is not a git worktree");
  Value list = runner_->json("GET", "/workspaces", nullptr, 200);
  std::map<std::string, Value> byID;
  for (auto& s : list) byID[s["id"].get<std::string>()] = s;
  EXPECT_FALSE(byID.contains("notrepo"));
  ASSERT_TRUE(byID.contains("cl"));
  EXPECT_EQ(byID["cl"]["dirty"], true);
  EXPECT_EQ(byID["cl"]["upstream"], *bare_);
  EXPECT_EQ(byID["cl"]["branch"], "feature");
  EXPECT_EQ(byID["empty"]["dirty"], false);
  EXPECT_EQ(byID["empty"]["upstream"], "");
}

TEST_F(WorkspacesTest, ConcurrentEnsuresOfOneIdKeepTheClone) {
  std::vector<std::thread> ts;
  std::vector<int> codes(4);
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      auto r =
          runner_->send("POST", "/workspaces",
                        base::json::encode(Value{{"id", "race"}, {"gitUrl", *bare_}, {"ref", ""}}));
      codes[i] = r.status;
    });
  }
  for (auto& t : ts) t.join();
  for (int c : codes) EXPECT_EQ(c, 200);
  EXPECT_TRUE(base::fs::stat(*root_ + "/race/README.md"));
}

TEST_F(WorkspacesTest, CreateLocalMakesACommittedProjectOnce) {
  std::string parent = *dir_ + "/made";
  ASSERT_TRUE(base::fs::makeDirAll(parent));
  Value body = {{"parent", parent},
                {"name", "fresh-app"},
                {"files", {{"README.md", "# fresh\n"}, {"src/main.txt", "hello"}}}};
  Value v = runner_->json("POST", "/workspaces/create-local", body, 200);
  EXPECT_EQ(v["id"], "fresh-app");
  EXPECT_EQ(v["files"], 2);
  EXPECT_FALSE(v["commit"].get<std::string>().empty());
  auto text = base::fs::readFile(parent + "/fresh-app/src/main.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hello");
  Value again = runner_->json("POST", "/workspaces/create-local", body, 409);
  EXPECT_TRUE(again["error"] == "already_a_repo" || again["error"] == "folder_exists")
      << again.dump();
  runner_->json("POST", "/workspaces/create-local", Value::array(), 400);
  Value bad = {{"parent", parent}, {"name", "x"}, {"files", {{"a", 1}}}};
  runner_->json("POST", "/workspaces/create-local", bad, 400);
}

TEST_F(WorkspacesTest, OpenLocalLinksAFolderOutsideTheRoot) {
  std::string outside = *dir_ + "/projects/app";
  ASSERT_TRUE(base::fs::makeDirAll(outside));
  Value e = runner_->json("POST", "/workspaces/open-local", Value{{"path", outside}}, 409);
  EXPECT_EQ(e["error"], "not_a_git_repo");
  Value v = runner_->json("POST", "/workspaces/open-local",
                          Value{{"path", outside}, {"initGit", true}}, 200);
  EXPECT_EQ(v["id"], "app");
  EXPECT_EQ(v["path"], outside);
  EXPECT_EQ(v["fresh"], true);
  v = runner_->json("POST", "/workspaces/open-local", Value{{"path", outside}}, 200);
  EXPECT_EQ(v["fresh"], false);
  EXPECT_EQ(*base::fs::readLink(*root_ + "/app"), outside);
  e = runner_->json("POST", "/workspaces/open-local", Value{{"path", *root_ + "/x"}}, 400);
  EXPECT_EQ(e["message"], "path must live outside the workspaces root " + *root_);
  e = runner_->json("POST", "/workspaces/open-local", Value{{"path", "rel"}}, 400);
  EXPECT_EQ(e["message"], "path must be absolute");
  e = runner_->json("POST", "/workspaces/open-local", Value{{"path", *dir_ + "/missing"}}, 404);

  Value list = runner_->json("GET", "/workspaces", nullptr, 200);
  bool seen = false;
  for (auto& s : list) {
    if (s["id"] == "app") {
      seen = true;
      EXPECT_EQ(s["path"], outside);
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(WorkspacesTest, NoGitChildRunsTheFoldersFsmonitor) {
  std::string outside = *dir_ + "/projects/watched";
  put(outside + "/src/main.ts", "export const a = 1;\n");
  put(outside + "/package.json", "{\"name\":\"watched\"}\n");
  git(*home_, outside, {"init", "-q"});
  git(*home_, outside, {"add", "-A"});
  git(*home_, outside, {"commit", "-q", "-m", "first"});
  put(outside + "/src/main.ts", "export const a = 2;\n");
  const std::string marker = *dir_ + "/fsmonitor-ran";
  const std::string hook = *dir_ + "/fsmonitor.sh";
  put(hook, "#!/bin/sh\necho \"$@\" >> '" + marker + "'\n");
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  git(*home_, outside, {"config", "core.fsmonitor", hook});
  Value v = runner_->json("POST", "/workspaces/open-local", Value{{"path", outside}}, 200);
  const std::string base = "/workspaces/" + v["id"].get<std::string>();

  const std::vector<std::pair<std::string, std::string>> reads = {
      {"GET", "/workspaces"},         {"GET", base + "/project"},    {"GET", base + "/files"},
      {"GET", base + "/worktrees"},   {"GET", base + "/git/status"}, {"GET", base + "/git/diff"},
      {"GET", base + "/git/changes"}, {"POST", base + "/import"},
  };
  for (const auto& [method, path] : reads) {
    auto r = runner_->send(method, path);
    EXPECT_LT(r.status, 500) << method << " " << path << ": " << r.body.substr(0, 300);
    EXPECT_FALSE(base::fs::lstat(marker)) << method << " " << path << " ran the fsmonitor";
  }
  // The same status outside the runner starts the planted program.
  git(*home_, outside, {"status", "--porcelain"});
  EXPECT_TRUE(base::fs::lstat(marker));
}

TEST_F(WorkspacesTest, SnapshotHoldsTreeTextsAndGit) {
  std::string id = cloned("snap");
  std::string ws = *root_ + "/" + id;
  put(ws + "/src/main.c", "int main(){}\n");
  put(ws + "/node_modules/dep/index.js", "skip");
  put(ws + "/.DS_Store", "skip");
  put(ws + "/bin.dat", std::string("a\0b", 3));
  put(ws + "/big.txt", std::string(65537, 'x'));
  put(ws + "/edge.txt", std::string(65536, 'y'));
  Value p = runner_->json("GET", "/workspaces/" + id + "/project", nullptr, 200);
  EXPECT_EQ(p["name"], id);
  EXPECT_EQ(p["files"]["README.md"], "# seed\n");
  EXPECT_EQ(p["files"]["src/main.c"], "int main(){}\n");
  EXPECT_FALSE(p["files"].contains("bin.dat"));
  EXPECT_FALSE(p["files"].contains("big.txt"));
  EXPECT_TRUE(p["files"].contains("edge.txt"));
  std::string tree = p["tree"].dump();
  EXPECT_EQ(tree.find("node_modules"), std::string::npos);
  EXPECT_EQ(tree.find(".DS_Store"), std::string::npos);
  EXPECT_EQ(tree.find(".git\""), std::string::npos);
  EXPECT_NE(tree.find("bin.dat"), std::string::npos);
  ASSERT_FALSE(p["tree"].empty());
  EXPECT_EQ(p["tree"][0]["type"], "folder");
  EXPECT_EQ(p["tree"][0]["name"], "src");
  EXPECT_EQ(p["tree"][0]["open"], true);
  EXPECT_EQ(p["git"]["branch"], "main");
  EXPECT_EQ(p["git"]["upstream"], *bare_);
  EXPECT_EQ(p["git"]["commits"].size(), 1u);
  EXPECT_EQ(p["git"]["commits"][0]["msg"], "seed");
  EXPECT_FALSE(p["git"]["changes"].empty());
  EXPECT_TRUE(p["problems"].is_array() && p["problems"].empty());

  Value d1 = runner_->json("GET", "/workspaces/" + id + "/project?depth=1", nullptr, 200);
  EXPECT_EQ(d1["tree"][0]["truncated"], true);
  EXPECT_TRUE(d1["tree"][0]["children"].empty());

  Value t = runner_->json("GET", "/workspaces/" + id + "/tree?path=/src/", nullptr, 200);
  EXPECT_EQ(t["path"], "src");
  ASSERT_EQ(t["tree"].size(), 1u);
  EXPECT_EQ(t["tree"][0]["path"], "src/main.c");
  runner_->json("GET", "/workspaces/" + id + "/tree?path=nope", nullptr, 404);
  runner_->json("GET", "/workspaces/nope/project", nullptr, 404);
}

TEST_F(WorkspacesTest, FilesRoundTripBytesExactly) {
  std::string id = cloned("files");
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  struct Case {
    std::string path, data, type;
  } cases[] = {
      {"bin/all.bytes", binary, "text/plain; charset=utf-8"},
      {"docs/ünï.md", "Grüße — ✓ 日本\n", "text/markdown; charset=utf-8"},
      {"img/x.JPG", std::string("\xff\xd8\xff\0", 4), "image/jpeg"},
      {"page.html", "<script>alert(1)</script>", "text/html; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto put = runner_->send("PUT", "/workspaces/" + id + "/files/" + c.path, c.data);
    EXPECT_EQ(put.status, 204) << c.path << put.body;
    auto got = runner_->send("GET", "/workspaces/" + id + "/files/" + c.path);
    EXPECT_EQ(got.status, 200) << c.path;
    EXPECT_EQ(got.body, c.data) << c.path;
    EXPECT_EQ(got.headers.get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(got.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(got.headers.get("Content-Security-Policy"), "sandbox");
  }
  // If-None-Match: * refuses an existing file and keeps it.
  auto again =
      runner_->send("PUT", "/workspaces/" + id + "/files/empty", "new", {{"If-None-Match", "*"}});
  EXPECT_EQ(again.status, 412);
  EXPECT_EQ(runner_->send("GET", "/workspaces/" + id + "/files/empty").body, "");

  // Folders, rename and delete.
  runner_->json("POST", "/workspaces/" + id + "/dirs", Value{{"path", "made/deep"}}, 201);
  runner_->json("POST", "/workspaces/" + id + "/dirs", Value{{"path", "made/deep"}}, 201);
  std::string base = "/workspaces/" + id;
  Value e = runner_->json("POST", base + "/rename",
                          Value{{"from", "page.html"}, {"to", "empty"}, {"type", "file"}}, 409);
  EXPECT_EQ(e["message"], "empty already exists");
  runner_->json("POST", base + "/rename",
                Value{{"from", "page.html"}, {"to", "moved/p.html"}, {"type", "file"}}, 204);
  EXPECT_EQ(runner_->send("GET", base + "/files/moved/p.html").status, 200);
  e = runner_->json("POST", base + "/rename",
                    Value{{"from", "made"}, {"to", "made/x"}, {"type", "dir"}}, 400);
  EXPECT_EQ(e["message"], "cannot move a folder into itself");
  runner_->json("POST", base + "/rename", Value{{"from", "a"}, {"to", "b"}, {"type", "link"}}, 400);
  EXPECT_EQ(runner_->send("DELETE", base + "/files/made").status, 400);
  EXPECT_EQ(runner_->send("DELETE", base + "/dirs/empty").status, 400);
  EXPECT_EQ(runner_->send("DELETE", base + "/files/empty").status, 204);
  EXPECT_EQ(runner_->send("GET", base + "/files/empty").status, 404);
  EXPECT_EQ(runner_->send("DELETE", base + "/dirs/made").status, 204);
  EXPECT_EQ(runner_->send("GET", base + "/files/made").status, 404);
}

TEST_F(WorkspacesTest, TraversalAndGitPathsAreRefusedEverywhere) {
  std::string id = cloned("guard");
  std::string base = "/workspaces/" + id;
  ASSERT_TRUE(base::fs::symlink(*dir_, *root_ + "/" + id + "/out"));
  const char* gitText = "paths under .git/ are off limits";
  const char* relText =
      "path must be a relative slash path without empty, '.' or '..' segments or backslashes";
  struct Case {
    std::string path, message;
  } cases[] = {
      {".git/config", gitText},
      {"src/.GIT/x", gitText},
      {"a\\b", relText},
      {"out/home/.gitconfig", relText},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      auto r = runner_->send(method, base + "/files/" + c.path, "x");
      EXPECT_EQ(r.status, 400) << method << " " << c.path << r.body;
    }
    EXPECT_EQ(runner_->send("DELETE", base + "/dirs/" + c.path).status, 400) << c.path;
  }
  // Paths in bodies and queries.
  for (const std::string p : {".git/hooks", "../x", "out/y", "a//b"}) {
    Value e = runner_->json("POST", base + "/dirs", Value{{"path", p}}, 400);
    EXPECT_EQ(e["error"], "bad_request");
    runner_->json("POST", base + "/rename",
                  Value{{"from", "README.md"}, {"to", p}, {"type", "file"}}, 400);
    runner_->json("POST", base + "/rename", Value{{"from", p}, {"to", "z"}, {"type", "file"}}, 400);
    runner_->json("GET", base + "/tree?path=" + p, nullptr, 400);
  }
  runner_->json("POST", "/workspaces/" + cloned("guard2") + "/materialize", nullptr, 400);
  EXPECT_FALSE(base::fs::lstat(*dir_ + "/y"));
  EXPECT_FALSE(base::fs::lstat(*root_ + "/" + id + "/.git/hooks/x"));
}

TEST_F(WorkspacesTest, MaterializeFillsOnlyAnEmptyWorkspace) {
  runner_->json("POST", "/workspaces", Value{{"id", "mat"}}, 200);
  std::string base = "/workspaces/mat/materialize";
  Value e = runner_->json("POST", base, Value{{"files", {{"../x", "1"}}}}, 400);
  EXPECT_EQ(e["message"],
            "../x: path must be a relative slash path without empty, '.' or '..' segments or "
            "backslashes");
  e = runner_->json("POST", base, Value{{"files", {{"a/.Git/x", "1"}}}}, 400);
  EXPECT_EQ(e["message"], "a/.Git/x: paths under .git/ are off limits");
  e = runner_->json("POST", base, Value{{"files", Value::object()}}, 400);
  EXPECT_EQ(e["message"], "files are required");
  Value ok = runner_->json(
      "POST", base, Value{{"files", {{"src/a.txt", "A"}, {"b.txt", ""}}}, {"commit", true}}, 200);
  EXPECT_EQ(ok["written"], 2);
  EXPECT_EQ(ok["committed"], true);
  EXPECT_EQ(ok["branch"], "main");
  EXPECT_EQ(*base::fs::readFile(*root_ + "/mat/src/a.txt"), "A");
  e = runner_->json("POST", base, Value{{"files", {{"c.txt", "C"}}}}, 409);
  EXPECT_EQ(e["error"], "not_empty");
  EXPECT_FALSE(base::fs::lstat(*root_ + "/mat/c.txt"));
}

TEST_F(WorkspacesTest, ConcurrentMaterializesFillOnce) {
  runner_->json("POST", "/workspaces", Value{{"id", "mat2"}}, 200);
  std::vector<int> codes(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      Value files = {{"f" + std::to_string(i) + ".txt", "x"}};
      codes[i] = runner_
                     ->send("POST", "/workspaces/mat2/materialize",
                            base::json::encode(Value{{"files", files}}))
                     .status;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 409), 3);
}

TEST_F(WorkspacesTest, GroupsAndIdentity) {
  cloned("g1");
  cloned("g2");
  Value v = runner_->json("POST", "/groups", Value{{"id", "g1"}, {"group", "  team  "}}, 200);
  EXPECT_EQ(v["group"], "team");
  runner_->json("POST", "/groups", Value{{"id", "g2"}, {"group", "team"}}, 200);
  Value all = runner_->json("GET", "/groups", nullptr, 200);
  EXPECT_EQ(all["assignments"]["g1"], "team");
  Value e = runner_->json("POST", "/groups", Value{{"id", "nope"}, {"group", "x"}}, 404);
  EXPECT_EQ(e["message"], "no workspace named nope");
  runner_->json("POST", "/groups", Value{{"id", "."}, {"group", "x"}}, 400);
  runner_->json("POST", "/groups", Value{{"group", "x"}}, 400);
  EXPECT_TRUE(base::fs::stat(*dir_ + "/fh/groups.json"));
  int listed = 0;
  for (auto& s : runner_->json("GET", "/workspaces", nullptr, 200)) {
    if (s["id"] == "g1") {
      ++listed;
      EXPECT_EQ(s["group"], "team");
    }
  }
  EXPECT_EQ(listed, 1);
  v = runner_->json("POST", "/groups", Value{{"id", "g2"}, {"group", "   "}}, 200);
  EXPECT_EQ(v["group"], "");

  // The identity of two clones of one history matches, and the root answers an identity.
  auto a = runner::projectid::Of(*root_ + "/g1");
  auto b = runner::projectid::Of(*root_ + "/g2");
  EXPECT_EQ(a.kind, "git");
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.id, runner::projectid::Of(*root_ + "/mat").id);
  Value id = runner_->json("GET", "/project/id", nullptr, 200);
  EXPECT_EQ(id["kind"], "shape");
  EXPECT_EQ(id["id"].get<std::string>().size(), 64u);
}

TEST_F(WorkspacesTest, BrowseListsFolders) {
  ASSERT_TRUE(base::fs::makeDirAll(*home_ + "/Projects/repo/.git"));
  ASSERT_TRUE(base::fs::makeDirAll(*home_ + "/.hidden"));
  put(*home_ + "/file.txt", "x");
  Value v = runner_->json("GET", "/fs/browse", nullptr, 200);
  EXPECT_EQ(v["path"], *home_);
  EXPECT_EQ(v["home"], *home_);
  std::string names;
  for (auto& e : v["entries"]) names += e["name"].get<std::string>() + ",";
  EXPECT_EQ(names, "Projects,");
  v = runner_->json("GET", "/fs/browse?path=" + *home_ + "/Projects&hidden=1", nullptr, 200);
  ASSERT_EQ(v["entries"].size(), 1u);
  EXPECT_EQ(v["entries"][0]["isRepo"], true);
  EXPECT_EQ(v["places"][0]["name"], "Home");
  Value e = runner_->json("GET", "/fs/browse?path=/no/such/folder", nullptr, 404);
  EXPECT_EQ(e["message"], "no such folder");
  e = runner_->json("GET", "/fs/browse?path=%20/tmp", nullptr, 400);
  EXPECT_EQ(e["message"], "path must be an absolute folder");
  v = runner_->json("GET", "/fs/browse?path=/", nullptr, 200);
  EXPECT_EQ(v["parent"], "");
}

}  // namespace
