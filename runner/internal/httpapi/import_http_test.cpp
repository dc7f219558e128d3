// The map routes of a real server over a workspace with a Go module: the answers of the request
// checks, and the naming of package groups through the Messages stand-in and the fake agent.

#include "runner/internal/httpapi/import_http.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/fake_tools.h"
#include "tests/support/messages/messages.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

using base::json::Value;

const std::string kMapToken(64, 't');

class ImportHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VEMORA_LLM_KEY", "ANTHROPIC_API_KEY", "VEMORA_LLM_BASE_URL",
                          "FAKE_CLAUDE_WORK", "FAKE_CLAUDE_REPLY", "FAKE_CLAUDE_REFUSE"}) {
      env_.unset(v);
    }
    root_ = *base::fs::realPath(dir_.path());
    ws_ = root_ + "/app";
    ASSERT_TRUE(base::fs::makeDirAll(ws_ + "/.vemora"));
    std::ofstream(ws_ + "/go.mod") << "module example.com/app\n\ngo 1.22\n";
    std::ofstream(ws_ + "/main.go") << "package main\n\nfunc main() {}\n";
  }
  void start(std::string claude = "") {
    fleet::AgentBinaries bins;
    bins.Claude = std::move(claude);
    server_.reset();
    mux_ = std::make_unique<base::http::Mux>();
    auto m = std::make_shared<workspace::Manager>(workspace::Manager{root_});
    m->Env = settings_;
    server_ = NewServer(m, kMapToken, bins, nullptr);
    server_->Register(*mux_);
  }
  base::http::ResponseRecorder call(const std::string& method, const std::string& path,
                                    const std::string& body = "") {
    base::http::Request r(method, path,
                          base::http::Headers{{"Authorization", "Bearer " + kMapToken}}, body);
    base::http::ResponseRecorder w;
    mux_->serveHTTP(w, r);
    return w;
  }
  Value json(const std::string& method, const std::string& path, int status,
             const std::string& body = "") {
    auto w = call(method, path, body);
    EXPECT_EQ(w.code(), status) << method << " " << path << ": " << w.body();
    auto v = base::json::parse(w.body());
    return v ? *v : Value();
  }
  std::string decisions() { return testsupport::readText(ws_ + "/.vemora/import.yaml"); }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_{"import-http"};
  std::string root_, ws_;
  std::unique_ptr<base::http::Mux> mux_;
  // The settings the next start hands the manager.
  base::Environment settings_;
  std::unique_ptr<Server> server_;
};

TEST_F(ImportHttpTest, RequestChecks) {
  start();
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"GET", "/workspaces/a%2Fb/map", "", 400,
       R"x({"error":"bad_request","message":"workspace id must match [A-Za-z0-9._-]+ (no path separators)"})x"},
      {"GET", "/workspaces/none/map", "", 404,
       R"({"error":"not_found","message":"workspace not found"})"},
      {"POST", "/workspaces/app/map/expand", "{}", 400,
       R"({"error":"bad_request","message":"node is required"})"},
      {"POST", "/workspaces/app/map/expand", R"({"node":7})", 400,
       R"({"error":"bad_request","message":"node is required"})"},
      {"POST", "/workspaces/app/map/expand", R"({"node":"pkg:go:\"x\""})", 404,
       R"({"error":"unknown_node","message":"node \"pkg:go:\\\"x\\\"\" is not on the map"})"},
      {"POST", "/workspaces/app/map/decide", "not json", 400,
       R"({"error":"bad_request","message":"body must be a decision object"})"},
      {"POST", "/workspaces/app/map/decide", "[1]", 400,
       R"({"error":"bad_request","message":"body must be a decision object"})"},
      {"DELETE", "/workspaces/app/map", "", 405, ""},
      {"GET", "/workspaces/app/map/groups", "", 200, R"({"groups":null,"described":false})"},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.path, c.body);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.path << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body(), c.answer + "\n") << c.method << " " << c.path;
    }
  }
}

TEST_F(ImportHttpTest, AnUnknownSideLeavesTheDecisionsFileAlone) {
  start();
  (void)json("GET", "/workspaces/app/map", 200);
  (void)json("POST", "/workspaces/app/map/decide", 200,
             R"({"node":"pkg:go:.","side":"pure","why":"no io","by":"me","at":"t1"})");
  std::string before = decisions();
  ASSERT_NE(before.find("pure"), std::string::npos);
  Value bad =
      json("POST", "/workspaces/app/map/decide", 400, R"({"NODE":"pkg:go:.","Side":"maybe"})");
  EXPECT_EQ(bad["error"], "bad_decision");
  EXPECT_EQ(decisions(), before);
}

TEST_F(ImportHttpTest, NamingWithoutAModelIsUnavailable) {
  struct Case {
    std::string claude;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"",
       "naming is off: nothing here can answer — install the `claude` agent and sign in, or "
       "put your own API key in VEMORA_LLM_KEY"},
      {"no-such-claude",
       "naming is off: `no-such-claude` cannot be run (exec: \"no-such-claude\": "
       "executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    start(c.claude);
    Value v = json("POST", "/workspaces/app/map/groups", 503);
    EXPECT_EQ(v["error"], "grouping_unavailable");
    EXPECT_EQ(v["message"], c.reason);
  }
}

TEST_F(ImportHttpTest, NamingThroughTheKeyStoresTheGroups) {
  testsupport::MessagesServer api;
  settings_ =
      base::Environment({{"VEMORA_LLM_KEY", " sk-map "}, {"VEMORA_LLM_BASE_URL", api.url()}});
  start(testsupport::fakeTool("claude"));  // the key wins over the agent
  api.replyText(R"(```json
[{"name":"App","does":"Runs the app.","packages":[" . ","ghost"],"outward":["stdout"]}]
```)");
  const std::string named =
      R"({"groups":[{"name":"App","does":"Runs the app.","packages":["."],"outward":["stdout"]}],"described":true})";
  EXPECT_EQ(call("POST", "/workspaces/app/map/groups").body(), named + "\n");
  EXPECT_EQ(call("GET", "/workspaces/app/map/groups").body(), named + "\n");
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.get("x-api-key"), "sk-map");
  EXPECT_NE(reqs[0].body.find("- . (go, 0 files)"), std::string::npos) << reqs[0].body;

  // A failed naming keeps what was stored.
  api.reply(401, R"({"type":"error","error":{"type":"authentication_error"}})");
  Value failed = json("POST", "/workspaces/app/map/groups", 502);
  EXPECT_EQ(failed["error"], "grouping_failed");
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with(
      "the model provider answered 401 Unauthorized: "));
  EXPECT_EQ(call("GET", "/workspaces/app/map/groups").body(), named + "\n");

  // A naming that leaves no group is a naming all the same; reading it back finds none.
  api.replyText(R"([{"name":"Ghost","does":"-","packages":["ghost"]}])");
  EXPECT_EQ(call("POST", "/workspaces/app/map/groups").body(),
            std::string(R"({"groups":[],"described":true})") + "\n");
  EXPECT_EQ(call("GET", "/workspaces/app/map/groups").body(),
            std::string(R"({"groups":[],"described":false})") + "\n");
}

TEST_F(ImportHttpTest, NamingThroughTheSignedInAgent) {
  testsupport::TempDir rec("import-http-rec");
  env_.set("FAKE_AGENT_DIR", rec.path());
  env_.set("FAKE_CLAUDE_REPLY", R"([{"name":"App","does":"Runs.","packages":["."]}])");
  start(testsupport::fakeTool("claude"));
  EXPECT_EQ(call("POST", "/workspaces/app/map/groups").body(),
            std::string(
                R"({"groups":[{"name":"App","does":"Runs.","packages":["."]}],"described":true})") +
                "\n");
  // The agent works outside the project.
  EXPECT_EQ(base::trim(testsupport::readText(rec / "cwd")),
            std::filesystem::temp_directory_path().string());

  env_.set("FAKE_CLAUDE_WORK", "signedout");
  Value failed = json("POST", "/workspaces/app/map/groups", 502);
  EXPECT_NE(failed["message"].get<std::string>().find("not logged in"), std::string::npos);
}

}  // namespace
}  // namespace runner::httpapi
