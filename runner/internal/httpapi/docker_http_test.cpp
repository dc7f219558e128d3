#include "runner/internal/httpapi/docker_http.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/docker/docker.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

// A journal that keeps what it is given, or refuses everything.
class KeptJournal : public journal::Journal {
 public:
  explicit KeptJournal(bool fails) : fails_(fails) {}
  base::Status Append(const journal::Event& e) override {
    if (fails_) return base::fail(base::Error("disk full"));
    std::lock_guard lock(mu_);
    events_.push_back(e);
    return {};
  }
  base::Result<std::vector<journal::Event>> Fold(const journal::Query&) override { return {}; }
  base::Result<std::vector<journal::Event>> List(const journal::Query&) override { return {}; }
  std::vector<journal::Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  bool fails_;
  std::mutex mu_;
  std::vector<journal::Event> events_;
};

const std::string kDockerToken(64, 'd');

class DockerHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.setContainers(base::json::parse(R"([{"Id":"c1","Names":["/web"]}])").value());
  }
  void TearDown() override {
    servers_.clear();
    muxes_.clear();
  }

  // A server with the engine's client and the given journal (none when null).
  base::http::Mux& serve(std::shared_ptr<journal::Journal> j) {
    std::vector<ServerOption> opts = {
        WithDocker(std::make_shared<docker::Client>(engine_.socket(), std::chrono::seconds(10)))};
    if (j) opts.push_back(WithJournal(j));
    servers_.push_back(
        NewServer(std::make_shared<workspace::Manager>(workspace::Manager{dir_.path()}),
                  kDockerToken, {}, nullptr, std::move(opts)));
    muxes_.push_back(std::make_unique<base::http::Mux>());
    servers_.back()->Register(*muxes_.back());
    return *muxes_.back();
  }

  base::http::ResponseRecorder call(base::http::Mux& mux, const std::string& method,
                                    const std::string& target, std::string body = {}) {
    base::http::Request r(method, target,
                          base::http::Headers{{"Authorization", "Bearer " + kDockerToken}},
                          std::move(body));
    base::http::ResponseRecorder w;
    mux.serveHTTP(w, r);
    return w;
  }

  testsupport::DockerEngine engine_;
  testsupport::TempDir dir_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::unique_ptr<base::http::Mux>> muxes_;
};

TEST_F(DockerHttpTest, ChangesWaitForAConfirmingBody) {
  auto journal = std::make_shared<KeptJournal>(false);
  auto& mux = serve(journal);
  const std::string ask =
      R"({"action":"stop","container":"web","effect":"stops the container — anything it holds )"
      R"(outside a volume is gone","error":"needs_confirmation","message":"repeat with )"
      R"({\"confirm\":true} to stop web"})"
      "\n";
  const std::string badBody = R"({"error":"bad_request","message":"body must be JSON"})"
                              "\n";
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"empty", "", 409, ask},
      {"blank", " \n\t", 409, ask},
      {"empty object", "{}", 409, ask},
      {"null", "null", 409, ask},
      {"false", R"({"confirm":false})", 409, ask},
      {"a word", R"({"confirm":"yes"})", 400, badBody},
      {"a list", "[]", 400, badBody},
      {"trailing data", R"({"confirm":true} x)", 400, badBody},
      {"past byte 4096", R"({"pad":")" + std::string(4100, 'p') + R"(","confirm":true})", 413,
       R"({"error":"too_large","message":"request body exceeds 4 KiB"})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto w = call(mux, "POST", "/docker/containers/web/stop", c.body);
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.answer) << c.name;
  }
  EXPECT_TRUE(engine_.requests().empty());
  EXPECT_TRUE(journal->events().empty());

  // Keys match without regard to case; what follows within the first 4096 bytes is ignored only
  // when it is blank.
  auto w = call(mux, "POST", "/docker/containers/web/stop", R"({"Confirm":true,"other":1})");
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"action":"stop","container":"web","journaled":true,"ok":true})"
                      "\n");
  EXPECT_EQ(engine_.requestsTo("POST", "/containers/web/stop").size(), 1u);
  auto events = journal->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].id.starts_with("docker-stop-web-")) << events[0].id;
  EXPECT_EQ(events[0].source, "docker");
  EXPECT_EQ(events[0].kind, "action");
  EXPECT_EQ(events[0].title, "stop web");
  EXPECT_EQ(events[0].body, "stops the container — anything it holds outside a volume is gone");
  EXPECT_TRUE(events[0].at.ends_with("Z"));
  EXPECT_TRUE(events[0].Validate()) << events[0].at;
}

TEST_F(DockerHttpTest, AnUnknownActionIsRefusedBeforeTheBodyIsRead) {
  auto& mux = serve(nullptr);
  base::http::Request r("POST", "/docker/containers/web/pause",
                        base::http::Headers{{"Authorization", "Bearer " + kDockerToken}},
                        R"({"confirm":true})");
  base::http::ResponseRecorder w;
  mux.serveHTTP(w, r);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(),
            R"({"error":"unknown_action","message":"action must be one of start, stop, restart"})"
            "\n");
  EXPECT_FALSE(r.bodyDone());
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(DockerHttpTest, TheJournalSaysWhetherTheChangeWasRecorded) {
  struct Case {
    std::string name;
    std::shared_ptr<journal::Journal> journal;
    bool journaled;
  };
  std::vector<Case> cases = {
      {"kept", std::make_shared<KeptJournal>(false), true},
      {"failing", std::make_shared<KeptJournal>(true), false},
      {"none", nullptr, true},
  };
  for (const auto& c : cases) {
    auto& mux = serve(c.journal);
    auto w = call(mux, "POST", "/docker/containers/web/restart", R"({"confirm":true})");
    EXPECT_EQ(w.code(), 200) << c.name;
    EXPECT_EQ(w.body(), fmt::format(R"({{"action":"restart","container":"web","journaled":{},)"
                                    R"("ok":true}})"
                                    "\n",
                                    c.journaled))
        << c.name;
  }
  // A failed change writes nothing to the journal.
  auto journal = std::make_shared<KeptJournal>(false);
  auto& mux = serve(journal);
  engine_.answer("POST", "/containers/web/start", 500, R"({"message":"cannot start"})");
  auto w = call(mux, "POST", "/docker/containers/web/start", R"({"confirm":true})");
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(w.body(), R"({"error":"docker_error","message":"docker: cannot start"})"
                      "\n");
  EXPECT_TRUE(journal->events().empty());
}

TEST_F(DockerHttpTest, RemovalsNameTheirKind) {
  auto journal = std::make_shared<KeptJournal>(false);
  auto& mux = serve(journal);
  auto ask = call(mux, "POST", "/docker/volumes/data/rm");
  EXPECT_EQ(ask.code(), 409);
  EXPECT_EQ(ask.body(),
            R"({"action":"rm","container":"data","effect":"deletes the volume AND its data — )"
            R"(this cannot be undone","error":"needs_confirmation","kind":"volume","message":)"
            R"("repeat with {\"confirm\":true} to remove volume data"})"
            "\n");
  engine_.answer("DELETE", "/images/sha256:ab12", 200, "[]");
  auto done = call(mux, "POST", "/docker/images/sha256:ab12/rm", R"({"confirm":true})");
  EXPECT_EQ(done.code(), 200);
  EXPECT_EQ(done.body(),
            R"({"action":"rm","container":"sha256:ab12","journaled":true,"kind":"image","ok":true})"
            "\n");
  auto events = journal->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].id.starts_with("docker-rm-image-sha256:ab12-"));
  EXPECT_EQ(events[0].title, "rm image sha256:ab12");
  EXPECT_EQ(events[0].body, "deletes the image — the next build downloads or rebuilds it");

  auto missing = call(mux, "POST", "/docker/volumes/gone/rm", R"({"confirm":true})");
  EXPECT_EQ(missing.code(), 502);
  EXPECT_EQ(missing.body(),
            R"({"error":"docker_error","message":"docker: get gone: no such volume"})"
            "\n");
}

TEST_F(DockerHttpTest, EscapedNamesReachNoEnginePath) {
  auto& mux = serve(nullptr);
  struct Case {
    std::string method, target, message;
  };
  std::vector<Case> cases = {
      {"POST", "/docker/containers/a%2F..%2Fb/stop", R"(docker: invalid container id \"a/../b\")"},
      {"POST", "/docker/containers/x%3Fforce%3D1/restart",
       R"(docker: invalid container id \"x?force=1\")"},
      {"GET", "/docker/containers/x%3Ftail%3D1/logs",
       R"(docker: invalid container id \"x?tail=1\")"},
      {"POST", "/docker/images/..%2Fbuild/rm", R"(docker: invalid image reference \"../build\")"},
      {"POST", "/docker/volumes/v%3Fforce%3D1/rm", R"(docker: invalid volume name \"v?force=1\")"},
  };
  for (const auto& c : cases) {
    auto w = call(mux, c.method, c.target, R"({"confirm":true})");
    EXPECT_EQ(w.code(), 400) << c.target;
    EXPECT_EQ(w.body(), R"({"error":"bad_request","message":")" + c.message + "\"}\n") << c.target;
  }
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(DockerHttpTest, ReadsAndTheStoppedEngine) {
  engine_.setContainers(base::json::parse(R"([{"Id":"c1","Names":["/web"],"Created":0}])").value());
  engine_.setLogs("web", testsupport::dockerFrame(1, "hi\n"));
  auto& mux = serve(nullptr);
  auto status = call(mux, "GET", "/docker/status");
  EXPECT_EQ(status.code(), 200);
  EXPECT_EQ(status.body(), R"({"available":true,"socket":")" + engine_.socket() + "\"}\n");
  auto list = call(mux, "GET", "/docker/containers");
  EXPECT_EQ(list.body(),
            R"({"containers":[{"id":"c1","name":"web","image":"","state":"","status":"",)"
            R"("ports":null,"createdAt":"0001-01-01T00:00:00Z"}]})"
            "\n");
  for (std::string tail : {"abc", "-5", ""}) {
    auto logs = call(mux, "GET", "/docker/containers/web/logs?tail=" + tail);
    EXPECT_EQ(logs.body(), R"({"logs":"hi\n"})"
                           "\n");
    EXPECT_EQ(engine_.requestsTo("GET", "/containers/web/logs").back().query,
              "stdout=1&stderr=1&tail=200");
  }
  EXPECT_EQ(call(mux, "GET", "/docker/images").body(), R"({"images":[]})"
                                                       "\n");
  EXPECT_EQ(call(mux, "GET", "/docker/volumes").body(), R"({"volumes":[]})"
                                                        "\n");
  EXPECT_EQ(call(mux, "GET", "/docker/usage").body(), R"({"volumes":{}})"
                                                      "\n");

  engine_.stop();
  status = call(mux, "GET", "/docker/status");
  EXPECT_EQ(status.code(), 200);
  auto v = base::json::parse(status.body()).value();
  EXPECT_EQ(v["available"], false);
  EXPECT_EQ(v["socket"], engine_.socket());
  EXPECT_TRUE(v["reason"].get<std::string>().starts_with("docker daemon unavailable: "))
      << status.body();
  auto down = call(mux, "GET", "/docker/containers");
  EXPECT_EQ(down.code(), 503);
  EXPECT_EQ(base::json::parse(down.body()).value()["error"], "docker_unavailable");
}

// Without the engine's client the status says why the start made none, when it knew.
TEST(DockerStatus, WithoutTheClientTheStatusSaysWhy) {
  testsupport::TempDir dir;
  struct Case {
    std::vector<ServerOption> opts;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({{}, "this runner was started without the containers panel"});
  cases.push_back({{WithoutService("docker", "no docker socket on this machine (tried /a.sock)")},
                   "no docker socket on this machine (tried /a.sock)"});
  for (auto& c : cases) {
    auto server = NewServer(std::make_shared<workspace::Manager>(workspace::Manager{dir.path()}),
                            kDockerToken, {}, nullptr, std::move(c.opts));
    base::http::Mux mux;
    server->Register(mux);
    base::http::Request r("GET", "/docker/status",
                          base::http::Headers{{"Authorization", "Bearer " + kDockerToken}}, "");
    base::http::ResponseRecorder w;
    mux.serveHTTP(w, r);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body(), R"({"available":false,"reason":")" + c.reason + "\"}\n");
    server->Close();
  }
}

TEST(DockerParams, Tail) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Tail {
    std::string in;
    int64_t want;
  };
  for (const auto& c : std::vector<Tail>{{"", 0},
                                         {"abc", 0},
                                         {"7x", 0},
                                         {"-5", -5},
                                         {"+7", 7},
                                         {"-", 0},
                                         {"+-3", 0},
                                         {"99999999999999999999", kMax},
                                         {"-99999999999999999999", kMin},
                                         {"9223372036854775807", kMax},
                                         {"-9223372036854775808", kMin}}) {
    EXPECT_EQ(tailParam(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace runner::httpapi
