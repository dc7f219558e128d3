// A real runner whose terminals run /bin/sh: workspace terminals with reattach and close, the
// plain terminal /ws with its own checks, the page, /stats and a broken hand-over file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"

namespace {

using base::http::Headers;
using base::json::Value;
using namespace std::chrono_literals;

constexpr const char* kToken = "term-e2e-token-0123456789abcdef0123456789abcdef0123456789abcd";

std::string tempDir() { return testsupport::tempDir("term-e2e"); }

class TerminalsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(tempDir());
    ASSERT_TRUE(base::fs::makeDirAll(*dir_ + "/home"));
    ASSERT_TRUE(base::fs::makeDirAll(*dir_ + "/fh/workspaces/ws1/sub"));
    ASSERT_TRUE(base::fs::writeFileAtomic(*dir_ + "/handover.json", "not json"));
    runner_ = new testsupport::RunnerProcess(
        {
            "PATH=/usr/bin:/bin",
            "HOME=" + *dir_ + "/home",
            "SHELL=/bin/sh",
            "TERMINAL_COMMAND=/bin/sh",
            "WORKSPACES_DIR=" + *dir_ + "/fh/workspaces",
            "TERMINAL_TRANSCRIPT_DIR=" + *dir_ + "/transcripts",
            "VEM_HANDOVER_STATE=" + *dir_ + "/handover.json",
            "FLEET_SLOTS=1",
            "CLAUDE_BIN=" + *dir_ + "/nowhere/claude",
            "GROK_BIN=grok-not-installed-e2e",
        },
        kToken);
    ASSERT_TRUE(runner_->healthy());
  }
  static void TearDownTestSuite() {
    delete runner_;  // stops the runner
    runner_ = nullptr;
    (void)base::fs::removeAll(*dir_);
    delete dir_;
  }

  static std::string base() { return runner_->httpBase(); }
  static int port() { return runner_->port(); }
  base::http::ClientResponse send(const std::string& method, const std::string& path) {
    return runner_->send(method, path);
  }
  Value json(const std::string& method, const std::string& path, int want) {
    return runner_->json(method, path, nullptr, want);
  }
  static base::Result<std::shared_ptr<base::http::WebSocket>> dial(
      const std::string& path, Headers headers = {},
      base::http::HandshakeResponse* refused = nullptr) {
    return runner_->dial(path, std::move(headers), refused);
  }
  static Headers bearer() { return runner_->bearer(); }

  // Reads messages until the output holds `want`; false when the socket ends first.
  static bool readUntil(base::http::WebSocket& ws, const std::string& want, std::string* seen) {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 20s);
    while (seen->find(want) == std::string::npos) {
      auto m = ws.read(ctx);
      if (!m) return false;
      if (m->type == base::http::MessageType::binary) *seen += m->data;
    }
    return true;
  }

  static std::string* dir_;
  static testsupport::RunnerProcess* runner_;
};

std::string* TerminalsTest::dir_ = nullptr;
testsupport::RunnerProcess* TerminalsTest::runner_ = nullptr;

TEST_F(TerminalsTest, BrokenHandoverIsSetAside) {
  EXPECT_FALSE(base::fs::stat(*dir_ + "/handover.json"));
  auto bad = base::fs::readFile(*dir_ + "/handover.json.bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, "not json");
}

TEST_F(TerminalsTest, ShellSessionLifecycle) {
  auto ws = dial("/workspaces/ws1/term?cmd=shell&cwd=sub&hello=1", bearer());
  ASSERT_TRUE(ws) << ws.error().message();
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 20s);
  auto hello = (*ws)->read(ctx);
  ASSERT_TRUE(hello);
  auto hv = base::json::parse(hello->data);
  ASSERT_TRUE(hv);
  EXPECT_EQ((*hv)["type"], "hello");
  EXPECT_EQ((*hv)["resumed"], false);
  std::string sid = (*hv)["sid"].get<std::string>();
  ASSERT_FALSE(sid.empty());

  ASSERT_TRUE((*ws)->writeBinary(ctx, "echo mark-$((6*7)) tok-${TERMINAL_TOKEN:-none}; pwd\n"));
  std::string seen;
  ASSERT_TRUE(readUntil(**ws, "mark-42", &seen)) << seen;
  ASSERT_TRUE(readUntil(**ws, "/ws1/sub", &seen)) << seen;
  // The shell gets the cleaned environment: no runner token.
  EXPECT_NE(seen.find("tok-none"), std::string::npos) << seen;
  (void)(*ws)->close(1000, "bye");
  ws->reset();

  Value list = json("GET", "/workspaces/ws1/terms", 200);
  ASSERT_TRUE(list["sessions"].is_array());
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_EQ(list["sessions"][0]["sid"], sid);
  EXPECT_EQ(list["sessions"][0]["cmd"], "shell");

  // Reattach by id: the backlog comes back.
  auto again = dial("/workspaces/ws1/term?cmd=shell&attach=1&hello=1&sid=" + sid, bearer());
  ASSERT_TRUE(again) << again.error().message();
  auto h2 = (*again)->read(ctx);
  ASSERT_TRUE(h2);
  EXPECT_NE(h2->data.find("\"resumed\":true"), std::string::npos) << h2->data;
  std::string backlog;
  ASSERT_TRUE(readUntil(**again, "mark-42", &backlog)) << backlog;
  (void)(*again)->close(1000, "bye");

  Value sessions = json("GET", "/workspaces/ws1/sessions", 200);
  ASSERT_TRUE(sessions["sessions"].is_array());
  ASSERT_GE(sessions["sessions"].size(), 1u);
  EXPECT_EQ(sessions["sessions"][0]["kind"], "shell");
  EXPECT_EQ(sessions["sessions"][0]["live"], true);

  Value stats = json("GET", "/stats", 200);
  EXPECT_TRUE(stats["machine"].contains("cpus"));
  ASSERT_TRUE(stats["sessions"].is_array());
  EXPECT_EQ(stats["sessions"].size(), 1u);
  EXPECT_TRUE(stats["total"].contains("rssKb"));

  EXPECT_EQ(json("DELETE", "/workspaces/ws1/terms/" + sid, 200)["status"], "closed");
  EXPECT_EQ(json("DELETE", "/workspaces/ws1/terms/" + sid, 404)["error"], "not_found");
  EXPECT_TRUE(json("GET", "/workspaces/ws1/terms", 200)["sessions"].empty());

  // An ended session's attach gets the gone frame.
  auto gone = dial("/workspaces/ws1/term?cmd=shell&attach=1&sid=" + sid, bearer());
  ASSERT_TRUE(gone) << gone.error().message();
  auto g = (*gone)->read(ctx);
  ASSERT_TRUE(g);
  EXPECT_NE(g->data.find("\"type\":\"gone\""), std::string::npos) << g->data;

  // The runner's start does not make a transcript store yet, so an ended session leaves no
  // transcript to read here; the transcript routes are covered over a real store in
  // runner/internal/workspace/term_http_test.cpp.
  EXPECT_TRUE(json("GET", "/workspaces/ws1/term-records", 200)["records"].is_array());
}

TEST_F(TerminalsTest, TermRouteErrors) {
  struct Case {
    std::string method, path;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"GET", "/workspaces/ws1/term?cmd=vim", 400, "bad_request",
       "cmd must be 'shell', 'box', 'claude', 'codex', or 'grok'"},
      {"GET", "/workspaces/ws1/term?cmd=shell&resume=last", 400, "bad_request",
       "only agent sessions can be resumed"},
      {"GET", "/workspaces/ws1/term?cmd=shell&cwd=..", 400, "bad_request",
       "cwd must be a directory inside this workspace"},
      {"GET", "/workspaces/nope/terms", 404, "not_found", "workspace not found"},
      {"GET", "/workspaces/ws1/terms/none/log", 404, "not_found", "no transcript for this session"},
      {"GET", "/workspaces/ws1/terms/none/record", 404, "not_found",
       "no transcript for this session"},
      {"DELETE", "/workspaces/ws1/terms/none", 404, "not_found", "no such live session"},
  };
  for (const auto& c : cases) {
    Value v = json(c.method, c.path, c.status);
    EXPECT_EQ(v["error"], c.code) << c.path;
    EXPECT_EQ(v["message"], c.message) << c.path;
  }
}

// A page cannot read the answer to a refused upgrade, so a missing program is named in the close.
TEST_F(TerminalsTest, AMissingProgramIsNamedInTheClose) {
  struct Case {
    std::string query, reason;
  };
  const Case cases[] = {
      {"", "program \"" + *dir_ + "/nowhere/claude\" not found — install it or set CLAUDE_BIN"},
      {"?cmd=grok",
       "program \"grok-not-installed-e2e\" not found on the PATH — install it or set GROK_BIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto ws = dial("/workspaces/ws1/term" + c.query, bearer());
    ASSERT_TRUE(ws) << ws.error().message();
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 20s);
    auto m = (*ws)->read(ctx);
    EXPECT_FALSE(m) << "a message before the close: " << (m ? m->data : "");
    auto st = (*ws)->closeStatus();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1011);
    EXPECT_EQ(st->reason, c.reason);
  }
  EXPECT_TRUE(json("GET", "/workspaces/ws1/terms", 200)["sessions"].empty());
  // A client that asks for no upgrade gets the start failure as an answer.
  Value v = json("GET", "/workspaces/ws1/term?cmd=grok", 503);
  EXPECT_EQ(v["error"], "terminal_failed");
  EXPECT_EQ(v["message"], "exec: \"grok-not-installed-e2e\": executable file not found in $PATH");
}

TEST_F(TerminalsTest, PlainTerminal) {
  struct Refusal {
    std::string path;
    Headers headers;
    int status;
  };
  const Refusal refusals[] = {
      {std::string("/ws?token=") + kToken, Headers{{"Origin", "http://evil.example.test"}}, 403},
      {"/ws", bearer(), 401},
      {"/ws?token=wrong", {}, 401},
  };
  for (const auto& c : refusals) {
    base::http::HandshakeResponse refused;
    auto ws = dial(c.path, c.headers, &refused);
    ASSERT_FALSE(ws) << c.path;
    EXPECT_EQ(refused.status, c.status) << c.path;
  }

  std::string host = "127.0.0.1:" + std::to_string(port());
  auto ws = dial(std::string("/ws?token=") + kToken, Headers{{"Origin", "http://" + host}});
  ASSERT_TRUE(ws) << ws.error().message();
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 20s);
  ASSERT_TRUE((*ws)->writeText(ctx, R"({"cols":100,"rows":30})"));
  ASSERT_TRUE((*ws)->writeBinary(ctx, "stty size; exit\n"));
  std::string seen;
  EXPECT_TRUE(readUntil(**ws, "30 100", &seen)) << seen;
  // The program exits: the socket closes with 1000 "session ended".
  for (;;) {
    auto m = (*ws)->read(ctx);
    if (!m) break;
  }
  auto st = (*ws)->closeStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1000);
  EXPECT_EQ(st->reason, "session ended");

  // The page and its assets need no token.
  base::http::Client client;
  base::http::ClientRequest req;
  req.url = base() + "/?token=x";
  auto page = client.send(base::Context::background(), req);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/vendor/xterm.js"), std::string::npos);
  req.url = base() + "/vendor/xterm.js";
  auto js = client.send(base::Context::background(), req);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_GT(js->body.size(), 100000u);
  req.url = base() + "/x";
  auto nf = client.send(base::Context::background(), req);
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
}

}  // namespace
