#include "runner/internal/httpapi/term_http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/terminal/transcript.h"

namespace runner::httpapi {

using runner::workspace::Manager;

namespace {

using Args = std::vector<std::string>;
const std::string kID = "0123abcd-4567-89ef-ABCD-0123456789ab";

TEST(TermArgs, Table) {
  struct Case {
    std::string cmd, resume, model;
    Args want;
    std::string err;
  };
  const Case cases[] = {
      {"claude", "", "", {"--model", "claude-opus-5"}, ""},
      {"claude", "last", "", {"--continue"}, ""},
      {"claude", "last", "sonnet[1m]", {"--continue", "--model", "sonnet[1m]"}, ""},
      {"claude", kID, "", {"--resume", kID}, ""},
      {"codex", "", "", {}, ""},
      {"codex", "last", "", {"resume", "--last"}, ""},
      {"codex", kID, "org/model:tag", {"resume", kID, "--model", "org/model:tag"}, ""},
      {"grok", "", "", {"-m", "grok-4.6"}, ""},
      {"grok", "last", "", {"-c"}, ""},
      {"grok", kID, "", {"-r", kID}, ""},
      {"shell", "", "", {"-l"}, ""},
      {"box", "", "", {}, ""},
      {"shell", "last", "", {}, "only agent sessions can be resumed"},
      {"shell", "", "opus", {}, "only agent sessions have a model"},
      {"shell", "nope", "", {}, "resume must be a session id"},
      {"box", "", "-x", {}, "model must be a model name or alias"},
      {"claude", "", std::string(65, 'a'), {}, "model must be a model name or alias"},
      {"claude", "", "a b", {}, "model must be a model name or alias"},
      {"claude", "", std::string(64, 'a'), {"--model", std::string(64, 'a')}, ""},
      {"claude", "0123abcd-4567-89ef-ABCDx0123456789ab", "", {}, "resume must be a session id"},
      {"vim", "", "", {}, "cmd must be 'shell', 'box', 'claude', 'codex', or 'grok'"},
  };
  for (const auto& c : cases) {
    auto got = agentArgs(c.cmd, c.resume, c.model);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.cmd << " " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.cmd << " " << c.resume << " " << c.model;
    } else {
      ASSERT_FALSE(got) << c.cmd;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(TermArgs, DeskLabel) {
  EXPECT_EQ(deskLabel("my desk é:1_a.b-c"), "mydesk:1_a.b-c");
  EXPECT_EQ(deskLabel(std::string(100, 'x')), std::string(64, 'x'));
  EXPECT_EQ(deskLabel("\xff\xfe"), "");
}

TEST(TermArgs, InsideWorkspace) {
  struct Case {
    std::string cwd, path;
    bool inside;
  };
  const Case cases[] = {
      {"sub", "/ws/a/sub", true}, {"./sub/../x", "/ws/a/x", true},    {"..", "/ws", false},
      {"../b", "/ws/b", false},   {"/ws/a/deep", "/ws/a/deep", true}, {"/etc", "/etc", false},
      {"..x", "/ws/a/..x", true},
  };
  for (const auto& c : cases) {
    auto [path, inside] = insideWorkspace("/ws/a", c.cwd);
    EXPECT_EQ(inside, c.inside) << c.cwd;
    if (c.inside) {
      EXPECT_EQ(path, c.path) << c.cwd;
    }
  }
}

TEST(TermEnv, OverrideAndTerminalEnv) {
  EXPECT_EQ(overrideEnv({"A=1", "B=2", "NOEQ"}, {{"B", "3"}, {"A0", "x"}}),
            (Args{"A=1", "NOEQ", "A0=x", "B=3"}));
  EXPECT_EQ(overrideEnv({"A=1"}, {}), (Args{"A=1"}));
  EXPECT_EQ(overrideEnv({}, {{"Z", "1"}}), (Args{"Z=1"}));
  EXPECT_EQ(overrideEnv({"a=1"}, {{"A", "2"}}), (Args{"a=1", "A=2"}));

  EXPECT_EQ(terminalEnv({"X=1"}, "  ", 0, {}), (Args{"X=1"}));
  EXPECT_EQ(terminalEnv({"VEMORA_CDP=old"}, " http://127.0.0.1:9 ", 5301, {}),
            (Args{"VEMORA_CDP=old", "VEMORA_CDP= http://127.0.0.1:9 ", "VEM_LANE_PORT=5301"}));
  EXPECT_EQ(terminalEnv({"W=1"}, "", 0, {{"W", "2"}}), (Args{"W=2"}));
}

// The transcript routes over a real store in a temporary folder.
TEST(TermRoutes, TranscriptRoutes) {
  std::string tmpl = ::testing::TempDir() + "term-routes.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string root = tmpl + "/workspaces";
  ASSERT_TRUE(base::fs::makeDirAll(root + "/ws1"));
  auto store = terminal::Store::NewStore(tmpl + "/transcripts");
  ASSERT_TRUE(store) << store.error().message();
  {
    auto tr = (*store)->Open("sid1", "ws1", "box", root + "/ws1", base::SysTime::clock::now());
    ASSERT_TRUE(tr);
    tr->Write("hello transcript\r\n");
    tr->Close(base::SysTime::clock::now(), "exit", 0);
  }
  auto srv = NewServer(std::make_shared<Manager>(Manager{root}), "tok", {}, nullptr,
                       {WithTerminalTranscripts(*store)});
  base::http::Mux mux;
  srv->Register(mux);
  auto get = [&](std::string method, std::string path) {
    base::http::Headers h;
    h.set("Authorization", "Bearer tok");
    h.set("Host", "127.0.0.1:1");
    base::http::Request r(std::move(method), path, h);
    auto w = std::make_unique<base::http::ResponseRecorder>();
    mux.serveHTTP(*w, r);
    return w;
  };
  auto log = get("GET", "/workspaces/ws1/terms/sid1/log?bytes=word");
  EXPECT_EQ(log->code(), 200);
  EXPECT_EQ(log->body(), "hello transcript\r\n");
  EXPECT_EQ(log->header().get("Content-Type"), "application/octet-stream");
  auto tail = get("GET", "/workspaces/ws1/terms/sid1/log?bytes=4");
  EXPECT_EQ(tail->body(), "pt\r\n");

  auto rec = base::json::parse(get("GET", "/workspaces/ws1/terms/sid1/record")->body());
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["record"]["sid"], "sid1");
  EXPECT_EQ((*rec)["record"]["reason"], "exit");

  auto recs = base::json::parse(get("GET", "/workspaces/ws1/term-records")->body());
  ASSERT_TRUE(recs);
  EXPECT_EQ((*recs)["records"].size(), 1u);

  auto sessions = base::json::parse(get("GET", "/workspaces/ws1/sessions")->body());
  ASSERT_TRUE(sessions);
  ASSERT_EQ((*sessions)["sessions"].size(), 1u);
  EXPECT_EQ((*sessions)["sessions"][0]["kind"], "record");
  EXPECT_EQ((*sessions)["sessions"][0]["agent"], "shell");

  // Another workspace sees none of it.
  ASSERT_TRUE(base::fs::makeDirAll(root + "/ws2"));
  EXPECT_EQ(get("GET", "/workspaces/ws2/terms/sid1/log")->code(), 404);
  EXPECT_EQ(get("GET", "/workspaces/ws2/term-records")->body(), "{\"records\":[]}\n");
  EXPECT_EQ(get("GET", "/workspaces/ws2/terms")->body(), "{\"sessions\":[]}\n");
  srv->Close();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace runner::httpapi
