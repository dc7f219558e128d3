#include "runner/internal/workspace/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/httpapi/seams_test.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/eventually.h"
#include "tests/support/process_state.h"

namespace runner::httpapi {

using runner::workspace::envWithSecrets;
using runner::workspace::Manager;

namespace {

using base::http::Request;
using base::http::ResponseRecorder;

using SharedWriter = base::http::SharedRecorder;

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "wsexec.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = *base::fs::realPath(tmpl);
    ASSERT_TRUE(base::fs::makeDirAll(base::fs::join(root_, "ws")));
    server_ = NewServer(std::make_shared<Manager>(Manager{root_}), "tok", {}, nullptr);
  }
  void TearDown() override {
    server_.reset();
    (void)base::fs::removeAll(root_);
  }

  ResponseRecorder exec(const std::string& body, const std::string& id = "ws") {
    Request r("POST", "/workspaces/" + id + "/exec", {}, body);
    r.setPathValue("id", id);
    ResponseRecorder w;
    HandlerSeams::exec(*server_).handleExec(w, r);
    return w;
  }
  static std::string body(const std::string& cmd, base::json::Value secrets = nullptr) {
    base::json::Value v = base::json::Value::object();
    v["cmd"] = cmd;
    if (!secrets.is_null()) v["secrets"] = std::move(secrets);
    return base::json::encode(v);
  }
  std::string wsPath(const std::string& name) { return base::fs::join(root_, "ws", name); }

  std::string root_;
  std::unique_ptr<Server> server_;
};

TEST_F(ExecTest, RefusesBeforeStarting) {
  std::string touch = "touch started";
  struct Case {
    std::string name, id, body;
    int status;
    std::string code, message;
  };
  std::vector<Case> cases = {
      {"blank cmd", "ws", body("   "), 400, "bad_request", "cmd is required"},
      {"not JSON", "ws", "touch started", 400, "bad_request", "cmd is required"},
      {"cmd not text", "ws", R"({"cmd": 5})", 400, "bad_request", "cmd is required"},
      {"secrets not object", "ws", R"({"cmd": "touch started", "secrets": [1]})", 400,
       "bad_request", "cmd is required"},
      {"secret value not text", "ws", R"({"cmd": "touch started", "secrets": {"A": 1}})", 400,
       "bad_request", "cmd is required"},
      {"object past 1 MiB", "ws",
       R"({"cmd": "touch started", "pad": ")" + std::string(1 << 20, 'x') + "\"}", 413, "too_large",
       "request body exceeds 1 MiB"},
      {"name starts with digit", "ws", body(touch, {{"1ABC", "topsecret"}}), 400, "bad_request",
       "secret name \"1ABC\" is not a valid environment variable name"},
      {"name with equals", "ws", body(touch, {{"A=B", "topsecret"}}), 400, "bad_request",
       "secret name \"A=B\" is not a valid environment variable name"},
      {"name with hyphen", "ws", body(touch, {{"A-B", "topsecret"}}), 400, "bad_request",
       "secret name \"A-B\" is not a valid environment variable name"},
      {"name with space", "ws", body(touch, {{"A B", "topsecret"}}), 400, "bad_request",
       "secret name \"A B\" is not a valid environment variable name"},
      {"empty name", "ws", body(touch, {{"", "topsecret"}}), 400, "bad_request",
       "secret name \"\" is not a valid environment variable name"},
      {"bad id", "..", body(touch), 400, "bad_request", ""},
      {"missing workspace", "nope", body(touch), 404, "not_found", "workspace not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = exec(c.body, c.id);
    EXPECT_EQ(w.code(), c.status);
    auto v = base::json::parse(w.body());
    ASSERT_TRUE(v) << w.body();
    EXPECT_EQ((*v)["error"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ((*v)["message"], c.message);
    }
    EXPECT_EQ(w.body().find("topsecret"), std::string::npos);
    EXPECT_FALSE(base::fs::stat(wsPath("started")));
  }
}

TEST_F(ExecTest, OutputThenExitMarker) {
  struct Case {
    std::string cmd, want;
  };
  std::vector<Case> cases = {
      {"printf hi", "hi\n[exit 0]\n"},
      {"printf out; printf err >&2; exit 3", "outerr\n[exit 3]\n"},
      {"pwd", root_ + "/ws\n\n[exit 0]\n"},
      {"cat; echo done", "done\n\n[exit 0]\n"},  // no standard input: reads as empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto w = exec(body(c.cmd));
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body(), c.want);
    EXPECT_GE(w.flushes(), 2);
  }
}

TEST_F(ExecTest, MissingProgramIsTheShellsFailure) {
  auto w = exec(body("no-such-program-xyz"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_NE(w.body().find("no-such-program-xyz"), std::string::npos);
  EXPECT_TRUE(w.body().ends_with("\n[exit 127]\n")) << w.body();
}

TEST_F(ExecTest, SecretsReachTheChild) {
  ::setenv("VEMORA_EXEC_TEST_VAR", "runner-value", 1);
  ::setenv("TERMINAL_TOKEN", "runner-token-value", 1);
  auto w = exec(body(
      R"(printf '%s|%s|%s|%s' "$MY_SECRET" "$_A1" "$VEMORA_EXEC_TEST_VAR" "${TERMINAL_TOKEN-unset}")",
      {{"MY_SECRET", "s3cr3t value"}, {"_A1", "x"}, {"VEMORA_EXEC_TEST_VAR", "secret-wins"}}));
  EXPECT_EQ(w.body(), "s3cr3t value|x|secret-wins|unset\n[exit 0]\n");

  // Without secrets the runner's environment goes through, its credentials left out.
  w = exec(body(R"(printf '%s|%s' "$VEMORA_EXEC_TEST_VAR" "${TERMINAL_TOKEN-unset}")",
                base::json::Value::object()));
  EXPECT_EQ(w.body(), "runner-value|unset\n[exit 0]\n");
  ::unsetenv("VEMORA_EXEC_TEST_VAR");
  ::unsetenv("TERMINAL_TOKEN");
}

TEST(EnvWithSecrets, AppendsInNameOrder) {
  auto env = envWithSecrets({{"ZED", "1"}, {"ALPHA", "2"}, {"_B9", "3"}});
  ASSERT_TRUE(env);
  ASSERT_GE(env->size(), 3u);
  std::vector<std::string> tail(env->end() - 3, env->end());
  EXPECT_EQ(tail, (std::vector<std::string>{"ALPHA=2", "ZED=1", "_B9=3"}));
  auto bad = envWithSecrets({{"OK", "v"}, {"9X", "hidden-value"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("hidden-value"), std::string::npos);
}

TEST_F(ExecTest, StreamsBeforeTheCommandEnds) {
  SharedWriter w;
  std::string gate = wsPath("go");
  Request r("POST", "/workspaces/ws/exec", {},
            body("echo first; while [ ! -f go ]; do sleep 0.02; done; echo second"));
  r.setPathValue("id", "ws");
  std::thread t([&] { HandlerSeams::exec(*server_).handleExec(w, r); });
  ASSERT_TRUE(w.waitFor("first\n"));
  EXPECT_EQ(w.body(), "first\n");
  EXPECT_EQ(server_->Busy(), 1);
  { std::ofstream(gate) << "x"; }
  t.join();
  EXPECT_EQ(w.body(), "first\nsecond\n\n[exit 0]\n");
  EXPECT_EQ(server_->Busy(), 0);
}

TEST_F(ExecTest, ClientGoneKillsTheGroup) {
  SharedWriter w;
  auto [ctx, cancel] = base::withCancel(base::Context());
  Request r("POST", "/workspaces/ws/exec", {}, body("sleep 60 & echo pid=$!; wait"));
  r.setPathValue("id", "ws");
  r.setContext(ctx);
  std::thread t([&] { HandlerSeams::exec(*server_).handleExec(w, r); });
  ASSERT_TRUE(w.waitFor("\n"));
  pid_t pid = std::stoi(w.body().substr(4));
  cancel();
  t.join();
  // Killed with the group, but the shell's child is not ours to wait for: it ends a moment later.
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(pid); }));
  EXPECT_TRUE(w.body().ends_with("\n[exit -1]\n")) << w.body();
  EXPECT_EQ(server_->Busy(), 0);
}

TEST_F(ExecTest, TimeLimitKillsTheGroup) {
  HandlerSeams::setExecLimit(*server_, std::chrono::milliseconds(300));
  auto w = exec(body("sleep 60 & echo pid=$!; wait"));
  auto line = w.body().substr(0, w.body().find('\n'));
  ASSERT_TRUE(line.starts_with("pid=")) << w.body();
  pid_t pid = std::stoi(line.substr(4));
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(pid); }));
  EXPECT_TRUE(w.body().ends_with("\n[exit -1]\n")) << w.body();
}

}  // namespace
}  // namespace runner::httpapi
