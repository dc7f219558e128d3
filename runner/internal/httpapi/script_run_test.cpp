#include "runner/internal/workspace/script_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/httpapi/lsp_http.h"
#include "runner/internal/httpapi/seams_test.h"
#include "runner/internal/httpapi/server.h"

namespace runner::httpapi {

using runner::workspace::Manager;
using runner::workspace::RunFolder;
using runner::workspace::runScript;
using runner::workspace::ScriptRun;
using runner::workspace::ScriptRuns;
using runner::workspace::scriptRunState;

namespace {

using base::http::Request;
using base::http::ResponseRecorder;

using SharedWriter = base::http::SharedRecorder;

class ScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "wsscript.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = *base::fs::realPath(tmpl);
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::join(root_, "ws", "sub")));
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::join(root_, "ws", ".git")));
    server_ = NewServer(std::make_shared<Manager>(Manager{root_}), "tok", {}, nullptr);
  }
  void TearDown() override {
    server_.reset();
    (void)base::fs::removeAll(root_);
  }

  using Handler = void (ScriptsHttp::*)(W&, R&);
  ResponseRecorder call(Handler h, const std::string& method, const std::string& run = "",
                        const std::string& body = "", const std::string& id = "ws") {
    Request r(method, "/workspaces/" + id + "/script-runs", {}, body);
    r.setPathValue("id", id);
    if (!run.empty()) r.setPathValue("run", run);
    ResponseRecorder w;
    (HandlerSeams::scripts(*server_).*h)(w, r);
    return w;
  }
  base::json::Value create(const std::string& cmd, base::json::Value extra = nullptr) {
    base::json::Value v = extra.is_null() ? base::json::Value::object() : extra;
    v["cmd"] = cmd;
    auto w = call(&ScriptsHttp::handleScriptRunCreate, "POST", "", base::json::encode(v));
    EXPECT_EQ(w.code(), 201) << w.body();
    auto got = base::json::parse(w.body());
    EXPECT_TRUE(got);
    return got ? *got : base::json::Value();
  }
  base::json::Value get(const std::string& run) {
    auto w = call(&ScriptsHttp::handleScriptRunGet, "GET", run);
    auto got = base::json::parse(w.body());
    return got ? *got : base::json::Value();
  }
  // Waits, boundedly, until the run is no longer running.
  base::json::Value waitDone(const std::string& run) {
    for (int i = 0; i < 2000; ++i) {
      auto v = get(run);
      if (v.contains("endedAt")) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "run did not finish";
    return get(run);
  }
  std::string stream(const std::string& run) {
    return call(&ScriptsHttp::handleScriptRunStream, "GET", run).body();
  }

  std::string root_;
  std::unique_ptr<Server> server_;
};

TEST_F(ScriptRunTest, RefusedRequests) {
  struct Case {
    std::string name, body;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"blank cmd", R"({"cmd": "   "})", 400, "cmd is required"},
      {"not JSON", "echo hi", 400, "cmd is required"},
      {"cwd dot", R"({"cmd": "true", "cwd": "."})", 400,
       "path must be a relative slash path without empty, '.' or '..' segments or backslashes"},
      {"cwd in .git", R"({"cmd": "true", "cwd": " .git/hooks "})", 400,
       "paths under .git/ are off limits"},
      {"digit secret", R"({"cmd": "true", "secrets": {"1ABC": "topsecret"}})", 400,
       "secret name \"1ABC\" is not a valid environment variable name"},
      {"hyphen secret", R"({"cmd": "true", "secrets": {"MY-KEY": "topsecret"}})", 400,
       "secret name \"MY-KEY\" is not a valid environment variable name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(&ScriptsHttp::handleScriptRunCreate, "POST", "", c.body);
    EXPECT_EQ(w.code(), c.status);
    auto v = base::json::parse(w.body());
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["error"], "bad_request");
    EXPECT_EQ((*v)["message"], c.message);
    EXPECT_EQ(w.body().find("topsecret"), std::string::npos);
  }
  auto list = call(&ScriptsHttp::handleScriptRunList, "GET");
  EXPECT_EQ(list.body(), "[]\n");
  auto missing = call(&ScriptsHttp::handleScriptRunList, "GET", "", "", "nope");
  EXPECT_EQ(missing.code(), 404);
}

TEST_F(ScriptRunTest, StatusesAndRecord) {
  struct Case {
    std::string cmd, status;
    int code;
  };
  std::vector<Case> cases = {
      {"exit 0", "succeeded", 0},
      {"exit 3", "failed", 3},
      {"no-such-program-xyz", "failed", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto made = create(c.cmd);
    EXPECT_EQ(made["name"], c.cmd);
    EXPECT_EQ(made["cmd"], c.cmd);
    EXPECT_FALSE(made.contains("cwd"));
    std::string id = made["id"];
    EXPECT_TRUE(id.starts_with("run-"));
    EXPECT_EQ(id.size(), 4u + 18u);
    auto done = waitDone(id);
    EXPECT_EQ(done["status"], c.status);
    EXPECT_EQ(done["exitCode"], c.code);
    EXPECT_GE(done["endedAt"].get<int64_t>(), done["startedAt"].get<int64_t>());
  }
  // Members in their order, the name as given and trimmed, the folder kept.
  base::json::Value extra = base::json::Value::object();
  extra["name"] = "  label  ";
  extra["cwd"] = " sub ";
  auto made = create(" pwd ", extra);
  auto done = waitDone(made["id"]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : done.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "cmd", "cwd", "status", "exitCode",
                                            "startedAt", "endedAt", "lines"}));
  EXPECT_EQ(done["name"], "label");
  EXPECT_EQ(done["cmd"], " pwd ");
  EXPECT_EQ(done["cwd"], "sub");
  EXPECT_EQ(stream(made["id"]),
            "event: line\ndata: \"" + root_ + "/ws/sub\"\n\nevent: done\ndata: \"succeeded\"\n\n");
}

TEST_F(ScriptRunTest, LateStreamGetsEveryLineFromTheRunsFileThenDone) {
  auto made = create("i=1; while [ $i -le 6000 ]; do echo line$i; i=$((i+1)); done");
  auto done = waitDone(made["id"]);
  EXPECT_EQ(done["lines"], 6000);
  std::string body = stream(made["id"]);
  size_t events = 0;
  for (size_t at = 0; (at = body.find("event: line\n", at)) != std::string::npos; ++at) ++events;
  EXPECT_EQ(events, 6000u);
  EXPECT_TRUE(body.starts_with("event: line\ndata: \"line1\"\n\nevent: line\ndata: \"line2\"\n\n"))
      << body.substr(0, 80);
  EXPECT_TRUE(
      body.ends_with("event: line\ndata: \"line6000\"\n\nevent: done\ndata: "
                     "\"succeeded\"\n\n"));
  // The whole output sits in a private file of the run's own in the runner's folder, and goes
  // with the run.
  const std::string file = root_ + "/.runs/scripts/" + made["id"].get<std::string>() + ".log";
  auto info = base::fs::stat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_EQ(base::fs::stat(root_ + "/.runs/scripts")->mode & 0777, 0700u);
  EXPECT_EQ(call(&ScriptsHttp::handleScriptRunDelete, "DELETE", made["id"]).code(), 204);
  EXPECT_FALSE(base::fs::stat(file));
}

TEST_F(ScriptRunTest, LineShapes) {
  std::string longLine(200 * 1024, 'x');
  auto made = create(
      "printf 'a\\r\\n\\r\\n<b>&\\n'; head -c 204800 /dev/zero | tr '\\0' x; echo; printf tail");
  waitDone(made["id"]);
  std::string body = stream(made["id"]);
  std::string want =
      "event: line\ndata: \"a\"\n\nevent: line\ndata: \"\"\n\n"
      "event: line\ndata: \"\\u003cb\\u003e\\u0026\"\n\n"
      "event: line\ndata: \"" +
      longLine + "\"\n\nevent: line\ndata: \"tail\"\n\nevent: done\ndata: \"succeeded\"\n\n";
  EXPECT_TRUE(body == want) << body.substr(0, 200);
}

TEST_F(ScriptRunTest, SecretsAndCleanedEnvironment) {
  ::setenv("TERMINAL_TOKEN", "runner-token-value", 1);
  ::setenv("VEMORA_SCRIPT_TEST_VAR", "plain", 1);
  base::json::Value extra = base::json::Value::object();
  extra["secrets"] = {{"MY_SECRET", "s3cr3t"}};
  for (bool withSecret : {true, false}) {
    SCOPED_TRACE(withSecret);
    auto made =
        create(R"(echo "${MY_SECRET-none}|$VEMORA_SCRIPT_TEST_VAR|${TERMINAL_TOKEN-unset}")",
               withSecret ? extra : base::json::Value::object());
    auto done = waitDone(made["id"]);
    EXPECT_EQ(base::json::encode(done).find("s3cr3t"), std::string::npos);
    std::string want = withSecret ? "s3cr3t|plain|unset" : "none|plain|unset";
    EXPECT_NE(stream(made["id"]).find("data: \"" + want + "\""), std::string::npos);
  }
  ::unsetenv("TERMINAL_TOKEN");
}

TEST_F(ScriptRunTest, StreamShowsALineBeforeTheSleepEnds) {
  // The stream is followed live; the run is cancelled as soon as the first line shows, so the
  // stream can only end early when that line came through before the sleep.
  auto made = create("echo first; sleep 30; echo never");
  std::string id = made["id"];
  SharedWriter w;
  std::jthread follower([&] {
    Request r("GET", "/workspaces/ws/script-runs/" + id + "/stream", {}, "");
    r.setPathValue("id", "ws");
    r.setPathValue("run", id);
    HandlerSeams::scripts(*server_).handleScriptRunStream(w, r);
  });
  EXPECT_TRUE(w.waitFor("data: \"first\""));
  EXPECT_FALSE(get(id).contains("endedAt"));
  auto c = call(&ScriptsHttp::handleScriptRunCancel, "POST", id);
  EXPECT_EQ(c.code(), 200);
  follower.join();
  EXPECT_EQ(w.body(), "event: line\ndata: \"first\"\n\nevent: done\ndata: \"cancelled\"\n\n");
}

TEST_F(ScriptRunTest, CancelDeleteAndNotFound) {
  auto made = create("sleep 30");
  std::string id = made["id"];
  auto del = call(&ScriptsHttp::handleScriptRunDelete, "DELETE", id);
  EXPECT_EQ(del.code(), 409);
  EXPECT_NE(del.body().find("cancel the run before removing it"), std::string::npos);

  auto c = call(&ScriptsHttp::handleScriptRunCancel, "POST", id);
  EXPECT_EQ(c.code(), 200);
  EXPECT_EQ((*base::json::parse(c.body()))["status"], "cancelled");
  auto done = waitDone(id);
  EXPECT_EQ(done["status"], "cancelled");
  EXPECT_TRUE(stream(id).ends_with("event: done\ndata: \"cancelled\"\n\n"));

  // A finished run keeps its record when cancelled again.
  auto again = call(&ScriptsHttp::handleScriptRunCancel, "POST", id);
  EXPECT_EQ(base::json::parse(again.body())->at("endedAt"), done["endedAt"]);

  EXPECT_EQ(call(&ScriptsHttp::handleScriptRunDelete, "DELETE", id).code(), 204);
  for (auto h : {&ScriptsHttp::handleScriptRunGet, &ScriptsHttp::handleScriptRunCancel,
                 &ScriptsHttp::handleScriptRunDelete, &ScriptsHttp::handleScriptRunStream}) {
    auto w = call(h, "GET", id);
    EXPECT_EQ(w.code(), 404);
    EXPECT_NE(w.body().find("no such run"), std::string::npos);
  }
}

TEST_F(ScriptRunTest, StreamNeedsFlushing) {
  auto made = create("true");
  Request r("GET", "/x", {}, "");
  r.setPathValue("id", "ws");
  r.setPathValue("run", made["id"]);
  ResponseRecorder w;
  w.setFlushable(false);
  HandlerSeams::scripts(*server_).handleScriptRunStream(w, r);
  EXPECT_EQ(w.code(), 500);
  EXPECT_NE(w.body().find("stream_unsupported"), std::string::npos);
}

TEST(ScriptRunsRegistry, KeepsFortyFinishedNeverDropsRunning) {
  auto make = [](int i, bool finished) {
    ScriptRun m;
    m.id = "run-" + std::to_string(i);
    m.status = "running";
    auto st = std::make_shared<scriptRunState>(m);
    if (finished) st->finish("succeeded", 0);
    return st;
  };
  ScriptRuns finished;
  for (int i = 0; i < 41; ++i) finished.add(make(i, true));
  auto list = finished.list();
  ASSERT_EQ(list.size(), 40u);
  EXPECT_EQ(list.front().id, "run-40");
  EXPECT_EQ(list.back().id, "run-1");
  EXPECT_FALSE(finished.get("run-0"));

  ScriptRuns running;
  for (int i = 0; i < 41; ++i) running.add(make(i, false));
  EXPECT_EQ(running.list().size(), 41u);
}

TEST(ScriptRunState, SinceAndWait) {
  ScriptRun m;
  m.id = "run-x";
  auto st = std::make_shared<scriptRunState>(m);
  for (int i = 0; i < 5003; ++i) st->append("l" + std::to_string(i));
  auto got = st->since(0);
  EXPECT_EQ(got.lines.size(), 5000u);
  EXPECT_EQ(got.lines.front(), "l3");
  EXPECT_EQ(got.lines.back(), "l5002");
  EXPECT_EQ(got.next, 5003);
  auto tail = st->since(4999);  // across the ring's seam
  ASSERT_EQ(tail.lines.size(), 4u);
  EXPECT_EQ(tail.lines.front(), "l4999");
  EXPECT_EQ(tail.lines[1], "l5000");
  auto none = st->since(5003);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_EQ(none.next, 5003);
  // A line that arrived after the follower's read makes wait return at once.
  st->wait(base::Context::background(), 5002);
  // An ended context ends the wait.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  st->wait(ctx, 5003);
  st->finish("failed", 1);
  st->finish("succeeded", 0);
  EXPECT_EQ(st->snapshot().status, "failed");
  st->wait(base::Context::background(), 5003);
}

TEST(ScriptRunState, AWatchHearsLinesAndTheFinishUntilItEnds) {
  ScriptRun m;
  m.id = "run-w";
  auto st = std::make_shared<scriptRunState>(m);
  auto heard = std::make_shared<int>(0);
  std::weak_ptr<int> held = heard;
  auto stop = st->watch([heard] { ++*heard; });
  st->append("a");
  st->finish("succeeded", 0);
  EXPECT_EQ(*heard, 2);
  heard.reset();
  stop();
  EXPECT_TRUE(held.expired());
  st->append("late");  // nobody left to tell
}

// Past the cap of its file a run's followers get the lines before it and one notice, last; the
// newest lines stay in the window the review checks read.
TEST(ScriptRunState, PastTheOutputCapFollowersGetOneNoticeLast) {
  std::string tmpl = ::testing::TempDir() + "wscap.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  {
    ScriptRuns runs(tmpl + "/out", 1000);
    ScriptRun m;
    m.id = "run-cap";
    auto st = std::make_shared<scriptRunState>(m);
    runs.add(st);
    for (int i = 0; i < 500; ++i) st->append(fmt::format("line {:03}", i));  // 4 + 8 bytes each
    st->finish("succeeded", 0);
    std::vector<std::string> got;
    for (int64_t pos = 0;;) {
      auto part = st->follow(pos);
      for (const auto& l : part.lines) got.push_back(*l);
      pos = part.next;
      if (part.lines.empty() || pos >= part.total) break;
    }
    ASSERT_EQ(got.size(), 84u);
    EXPECT_EQ(got[82], "line 082");
    EXPECT_EQ(got.back(), "runner: the output is cut here: it reached its cap of 1000 bytes");
    EXPECT_EQ(st->snapshot().lines, 501);
    EXPECT_EQ(st->since(0).lines.back(), "line 499");
  }
  (void)base::fs::removeAll(tmpl);
}

// The working folder is opened beneath the workspace when the run starts: a folder that became a
// link to outside after the path was checked refuses the run, a link that stays inside is fine.
TEST(RunScript, WorkingFolderIsEnteredBeneathTheWorkspace) {
  std::string tmpl = ::testing::TempDir() + "wsrunfolder.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string top = *base::fs::realPath(tmpl);
  std::string ws = top + "/ws", out = top + "/out";
  ASSERT_TRUE(base::fs::makeDirAll(ws + "/real"));
  ASSERT_TRUE(base::fs::makeDirAll(out));
  ASSERT_TRUE(base::fs::symlink(out, ws + "/away"));
  ASSERT_TRUE(base::fs::symlink("real", ws + "/near"));
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    base::fs::detail::setForceWalk(walk);
    auto run = [](const RunFolder& f, const std::string& cmd) {
      ScriptRun m;
      m.id = "run-folder";
      m.status = "running";
      auto st = std::make_shared<scriptRunState>(m);
      runScript(st, f, cmd, std::nullopt);
      return st;
    };
    auto away = run({ws, "away"}, "touch marker");
    EXPECT_EQ(away->snapshot().status, "failed");
    auto lines = away->since(0).lines;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("run: ")) << lines[0];
    EXPECT_NE(lines[0].find("leaves its root"), std::string::npos) << lines[0];
    EXPECT_FALSE(base::fs::lstat(out + "/marker"));

    auto near = run({ws, "near"}, "pwd -P");
    EXPECT_EQ(near->snapshot().status, "succeeded");
    EXPECT_EQ(near->since(0).lines, std::vector<std::string>{ws + "/real"});

    auto missing = run({ws, "gone"}, "true");
    EXPECT_EQ(missing->snapshot().status, "failed");
    EXPECT_EQ(missing->snapshot().exitCode, -1);
  }
  base::fs::detail::setForceWalk(false);
  (void)base::fs::removeAll(top);
}

TEST(RunScript, TimeLimitEndsTheWholeGroup) {
  ScriptRun m;
  m.id = "run-limit";
  m.status = "running";
  auto st = std::make_shared<scriptRunState>(m);
  // The shell leaves a child behind it in its group; the limit must take both.
  runScript(st, {"/", ""}, "sleep 30 & echo $!; wait", std::nullopt,
            std::chrono::milliseconds(300));
  auto rec = st->snapshot();
  EXPECT_EQ(rec.status, "failed");
  EXPECT_EQ(rec.exitCode, -1);
  auto got = st->since(0);
  ASSERT_FALSE(got.lines.empty());
  pid_t child = std::stoi(got.lines.front());
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);
}

TEST_F(ScriptRunTest, CloseStopsRuns) {
  auto made = create("sleep 30");
  server_->Close();
  auto rec = get(made["id"]);
  EXPECT_EQ(rec["status"], "cancelled");
  EXPECT_TRUE(rec.contains("endedAt"));
}

TEST_F(ScriptRunTest, LspNeedsALanguage) {
  Request r("GET", "/workspaces/ws/lsp");
  r.setPathValue("id", "ws");
  ResponseRecorder w;
  LspHttp(std::make_shared<Manager>(Manager{root_})).handleLsp(w, r);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(),
            "{\"error\":\"bad_request\",\"message\":\"lang query parameter is required\"}\n");
}

}  // namespace
}  // namespace runner::httpapi
