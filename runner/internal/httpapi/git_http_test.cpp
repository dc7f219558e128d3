// The git routes over a real server and real repositories.

#include "runner/internal/httpapi/git_http.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/gitops/git_sandbox_test.h"
#include "runner/internal/httpapi/server.h"

namespace runner::httpapi {

using runner::workspace::Manager;

namespace git_http_test {

TEST(LogCountOf, Table) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"", 30},    {"0", 30},  {"1", 1},   {"500", 500}, {"501", 30},
               {"abc", 30}, {"-3", 30}, {"5x", 30}, {" 5", 30}};
  for (const auto& c : cases) EXPECT_EQ(logCountOf(c.in), c.want) << c.in;
}

class GitRoutes : public gitsandbox::GitSandbox {
 protected:
  void SetUp() override {
    GitSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/ws"));
    dir_ = repo("ws/p");
    server_ = NewServer(std::make_shared<Manager>(Manager{root_ + "/ws"}), token_, {}, nullptr,
                        {WithRecallKick([this] { kicks_.fetch_add(1); })});
    server_->Register(mux_);
  }
  void TearDown() override {
    server_.reset();
    GitSandbox::TearDown();
  }

  struct Answer {
    int code;
    base::json::Value body;
    std::string raw;
  };
  Answer call(const std::string& method, const std::string& target, std::string body = {}) {
    base::http::Request r(method, "/workspaces/p/git/" + target,
                          base::http::Headers{{"Authorization", "Bearer " + token_}},
                          std::move(body));
    base::http::ResponseRecorder w;
    mux_.serveHTTP(w, r);
    auto v = base::json::parse(w.body());
    return {w.code(), v ? *v : base::json::Value(), w.body()};
  }

  std::string dir_;
  const std::string token_ = std::string(64, 't');
  std::atomic<int> kicks_{0};
  std::unique_ptr<Server> server_;
  base::http::Mux mux_;
};

TEST_F(GitRoutes, StatusRedactsTheRemoteAndSurvivesALinkToDevZero) {
  git("ws/p", {"remote", "add", "origin", "https://me:TOKEN@example.com/o/r.git"});
  ASSERT_TRUE(base::fs::symlink("/dev/zero", dir_ + "/zero"));
  write("ws/p/two.txt", "a\nb");
  auto a = call("GET", "status");
  ASSERT_EQ(a.code, 200) << a.raw;
  EXPECT_EQ(a.body["upstream"], "https://me@example.com/o/r.git");
  EXPECT_EQ(a.raw.find("TOKEN"), std::string::npos);
  EXPECT_EQ(a.body["branch"], "main");
  EXPECT_EQ(a.body["state"], "clean");
  EXPECT_EQ(a.body["conflicts"], base::json::Value::array());
  ASSERT_EQ(a.body["changes"].size(), 2u);
  EXPECT_EQ(a.body["changes"][0]["path"], "two.txt");
  EXPECT_EQ(a.body["changes"][0]["add"], 2);
  EXPECT_EQ(a.body["changes"][1]["path"], "zero");
  EXPECT_EQ(a.body["changes"][1]["status"], "U");
  EXPECT_EQ(a.body["changes"][1]["add"], 0);

  // The workspace list shows the same address.
  base::http::Request r("GET", "/workspaces",
                        base::http::Headers{{"Authorization", "Bearer " + token_}});
  base::http::ResponseRecorder w;
  mux_.serveHTTP(w, r);
  EXPECT_EQ(w.body().find("TOKEN"), std::string::npos) << w.body();
}

TEST_F(GitRoutes, DiffChangesAndShow) {
  std::string first = base::trim(git("ws/p", {"rev-parse", "HEAD"}));
  write("ws/p/bin.dat", "ok \xff\xfe end\n");
  git("ws/p", {"add", "-A"});
  git("ws/p", {"commit", "-qm", "bytes"});
  write("ws/p/a.txt", "edited\n");
  write("ws/p/new.txt", "n\n");

  struct Case {
    const char* target;
    int code;
    const char* error;
    const char* message;
  } cases[] = {
      {"changes", 400, "bad_request",
       "from: ref must be a plain git ref (no leading dash, no whitespace)"},
      {"changes?from=HEAD&to=-x", 400, "bad_request",
       "to: ref must be a plain git ref (no leading dash, no whitespace)"},
      {"show?path=a.txt", 400, "bad_request",
       "ref: ref must be a plain git ref (no leading dash, no whitespace)"},
      {"show?ref=HEAD", 400, "bad_request",
       "path must be a relative slash path without empty, '.' or '..' segments or backslashes"},
      {"show?ref=HEAD&path=.git/config", 400, "bad_request", "paths under .git/ are off limits"},
      {"show?ref=HEAD&path=missing.txt", 404, "not_found", "HEAD:missing.txt not found"},
      {"diff?path=missing.txt", 404, "not_found", "missing.txt not found"},
      {"diff?from=-x", 400, "bad_request",
       "ref must be a plain git ref (no leading dash, no whitespace)"},
      {"diff?from=HEAD&path=../x", 400, "bad_request",
       "path must be a relative slash path without empty, '.' or '..' segments or backslashes"},
      {"log?path=a/.git/x", 400, "bad_request", "paths under .git/ are off limits"},
      {"blame", 400, "bad_request", "path is required"},
      {"blame?path=a.txt&ref=-x", 400, "bad_request",
       "ref must be a plain git ref (no leading dash, no whitespace)"},
  };
  for (const auto& c : cases) {
    auto a = call("GET", c.target);
    EXPECT_EQ(a.code, c.code) << c.target << " " << a.raw;
    EXPECT_EQ(a.body["error"], c.error) << c.target;
    EXPECT_EQ(a.body["message"], c.message) << c.target;
  }
  auto changes = call("GET", "changes?from=" + first + "&to=HEAD");
  ASSERT_EQ(changes.code, 200) << changes.raw;
  ASSERT_EQ(changes.body["changes"].size(), 1u);
  EXPECT_EQ(changes.body["changes"][0]["path"], "bin.dat");
  EXPECT_EQ(call("GET", "changes?from=no-such").code, 500);

  auto show = call("GET", "show?ref=HEAD&path=bin.dat");
  ASSERT_EQ(show.code, 200) << show.raw;
  EXPECT_EQ(show.body["content"], "ok \xef\xbf\xbd\xef\xbf\xbd end\n");

  auto whole = call("GET", "diff?to=ignored");
  ASSERT_EQ(whole.code, 200) << whole.raw;
  EXPECT_NE(whole.body["diff"].get<std::string>().find("+edited"), std::string::npos);
  EXPECT_EQ(whole.body["diff"].get<std::string>().find("new.txt"), std::string::npos);
  auto untracked = call("GET", "diff?path=new.txt");
  ASSERT_EQ(untracked.code, 200) << untracked.raw;
  EXPECT_NE(untracked.body["diff"].get<std::string>().find("+n\n"), std::string::npos);
  auto range = call("GET", "diff?from=" + first + "&path=a.txt");
  ASSERT_EQ(range.code, 200) << range.raw;
  EXPECT_NE(range.body["diff"].get<std::string>().find("+edited"), std::string::npos);
}

TEST_F(GitRoutes, LogBranchesAndBlame) {
  auto log = call("GET", "log?n=abc&author=--all&all=yes");
  ASSERT_EQ(log.code, 200) << log.raw;
  ASSERT_EQ(log.body["commits"].size(), 1u);
  EXPECT_EQ(log.body["commits"][0]["msg"], "first");
  EXPECT_EQ(log.body["commits"][0].contains("parents"), false);
  EXPECT_EQ(call("GET", "log?ref=no-such").code, 500);

  auto br = call("GET", "branches");
  ASSERT_EQ(br.code, 200) << br.raw;
  EXPECT_EQ(br.raw, R"({"current":"main","branches":["main"],"remotes":[]})"
                    "\n");

  write("ws/p/loose.txt", "x\n");
  auto loose = call("GET", "blame?path=loose.txt");
  ASSERT_EQ(loose.code, 200) << loose.raw;
  EXPECT_EQ(loose.body["lines"], base::json::Value::array());
  std::string note = loose.body["note"];
  EXPECT_TRUE(note.starts_with("git blame: ")) << note;
  EXPECT_EQ(note.find('\n'), std::string::npos);
  auto blame = call("GET", "blame?path=a.txt&ref=HEAD");
  ASSERT_EQ(blame.code, 200) << blame.raw;
  ASSERT_EQ(blame.body["lines"].size(), 2u);
  EXPECT_EQ(blame.body["lines"][1]["line"], 2);
  EXPECT_EQ(blame.body["lines"][1]["author"], "Tester");
}

TEST_F(GitRoutes, CommitRefusalsAndAHookWithoutTheToken) {
  ::setenv("TERMINAL_TOKEN", token_.c_str(), 1);
  write("ws/p/.git/hooks/pre-commit", "#!/bin/sh\nenv > " + root_ + "/hook-env\n");
  ASSERT_EQ(::chmod((dir_ + "/.git/hooks/pre-commit").c_str(), 0755), 0);
  write("ws/p/b.txt", "b\n");
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"", "message is required"},
      {"{\"message\": \"  \"}", "message is required"},
      {"{\"message\": 5}", "message is required"},
      {"{\"message\": \"m\", \"paths\": [\"b.txt\", \"../x\"]}",
       "path must be a relative slash path without empty, '.' or '..' segments or backslashes"},
      {"{\"message\": \"m\", \"author\": {\"name\": \"-x\", \"email\": \"x@y\"}}",
       "author must be a plain name and email"},
      {"{\"message\": \"m\", \"author\": {\"name\": \"A\", \"email\": \"nope\"}}",
       "author must be a plain name and email"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "commit", c.body);
    EXPECT_EQ(a.code, 400) << c.body;
    EXPECT_EQ(a.body["message"], c.message) << c.body;
  }
  EXPECT_EQ(base::trim(git("ws/p", {"status", "--porcelain"})), "?? b.txt");
  EXPECT_EQ(kicks_.load(), 0);

  auto ok =
      call("POST", "commit",
           R"({"Message": "add b", "paths": ["b.txt"], "author": {"name": "Ann", "email": " "}})");
  ::unsetenv("TERMINAL_TOKEN");
  ASSERT_EQ(ok.code, 200) << ok.raw;
  EXPECT_EQ(ok.body["hash"], base::trim(git("ws/p", {"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(base::trim(git("ws/p", {"log", "-1", "--format=%an %s"})), "Tester add b");
  EXPECT_EQ(kicks_.load(), 1);
  auto env = base::fs::readFile(root_ + "/hook-env");
  ASSERT_TRUE(env) << "the hook did not run";
  EXPECT_EQ(env->find("TERMINAL_TOKEN"), std::string::npos);
  EXPECT_EQ(env->find(token_), std::string::npos);

  auto again = call("POST", "commit", R"({"message": "nothing"})");
  EXPECT_EQ(again.code, 409) << again.raw;
  EXPECT_EQ(again.body["error"], "commit_failed");
  EXPECT_EQ(kicks_.load(), 1);
}

}  // namespace git_http_test
}  // namespace runner::httpapi
