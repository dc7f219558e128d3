// A real runner finds the engine through VEMORA_DOCKER_SOCKET and serves the containers panel over
// it: a confirmed stop reaches the engine and the journal, escaped names reach no engine path, and
// with the engine gone the status still answers while the lists answer 503. Without a socket the
// panel says what the runner looked for, and a socket it cannot reach is named with the reason.

#include "tests/support/docker/docker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"

namespace {

constexpr const char* kToken = "docker-e2e-0123456789abcdef0123456789abcdef0123456789abcdef0123";

class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::tempDir("docker-e2e");
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::fs::makeDirAll(home_));
    ASSERT_TRUE(base::fs::makeDirAll(dir_ + "/fh/workspaces"));
    engine_.setContainers(
        base::json::parse(R"([{"Id":"c1","Names":["/web"],"Image":"nginx","State":"running"}])")
            .value());
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }
  std::vector<std::string> env(const std::string& socket) const {
    std::vector<std::string> e = {
        "PATH=/usr/bin:/bin", "HOME=" + home_, "WORKSPACES_DIR=" + dir_ + "/fh/workspaces",
        "STAY_AWAKE_PATH=" + dir_ + "/awake.json", "USAGE_LEDGER_PATH=" + dir_ + "/usage.jsonl"};
    if (!socket.empty()) e.push_back("VEMORA_DOCKER_SOCKET=" + socket);
    return e;
  }

  testsupport::DockerEngine engine_;
  std::string dir_, home_;
};

TEST_F(DockerTest, ThePanelOverTheEngine) {
  testsupport::RunnerProcess runner(env(engine_.socket()), kToken);
  ASSERT_TRUE(runner.healthy());

  auto status = runner.json("GET", "/docker/status", nullptr, 200);
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["socket"], engine_.socket());
  auto list = runner.json("GET", "/docker/containers", nullptr, 200);
  ASSERT_EQ(list["containers"].size(), 1u);
  EXPECT_EQ(list["containers"][0]["name"], "web");

  for (std::string body : {"", "{}"}) {
    auto ask = runner.send("POST", "/docker/containers/web/stop", body);
    EXPECT_EQ(ask.status, 409) << ask.body;
  }
  EXPECT_EQ(runner.send("POST", "/docker/containers/web/stop", R"({"confirm":"yes"})").status, 400);
  EXPECT_TRUE(engine_.requestsTo("POST", "/containers/web/stop").empty());

  auto stop =
      runner.json("POST", "/docker/containers/web/stop", base::json::Value{{"confirm", true}}, 200);
  EXPECT_EQ(stop["journaled"], true);
  EXPECT_EQ(engine_.requestsTo("POST", "/containers/web/stop").size(), 1u);
  auto events = runner.json("GET", "/journal/events?source=docker", nullptr, 200);
  ASSERT_TRUE(events.is_array() || events.contains("events")) << base::json::encode(events);
  EXPECT_NE(base::json::encode(events).find("stop web"), std::string::npos)
      << base::json::encode(events);

  size_t before = engine_.requests().size();
  for (std::string target :
       {"/docker/containers/a%2F..%2Fb/stop", "/docker/containers/x%3Fforce%3D1/restart"}) {
    auto refused = runner.send("POST", target, R"({"confirm":true})");
    EXPECT_EQ(refused.status, 400) << target << ": " << refused.body;
  }
  EXPECT_EQ(engine_.requests().size(), before);

  engine_.stop();
  auto gone = runner.json("GET", "/docker/status", nullptr, 200);
  EXPECT_EQ(gone["available"], false);
  EXPECT_TRUE(gone["reason"].get<std::string>().starts_with("docker daemon unavailable: "));
  auto down = runner.json("GET", "/docker/containers", nullptr, 503);
  EXPECT_EQ(down["error"], "docker_unavailable");
}

TEST_F(DockerTest, WithoutASocketThePanelIsAbsent) {
  std::vector<std::string> e = env("");
  e.push_back("DOCKER_HOST=tcp://127.0.0.1:1");
  testsupport::RunnerProcess runner(e, kToken);
  ASSERT_TRUE(runner.healthy());
  auto status = runner.json("GET", "/docker/status", nullptr, 200);
  EXPECT_EQ(base::json::encode(status),
            R"({"available":false,"reason":"DOCKER_HOST \"tcp://127.0.0.1:1\" names no unix )"
            R"(socket, the only way this runner reaches the engine; set VEMORA_DOCKER_SOCKET to )"
            R"(the engine's socket"})");
  auto list = runner.json("GET", "/docker/containers", nullptr, 503);
  EXPECT_EQ(list["message"], "docker is not reachable from this runner");
}

TEST_F(DockerTest, ASocketThatIsNotThereIsNamed) {
  const std::string socket = dir_ + "/none/docker.sock";
  testsupport::RunnerProcess runner(env(socket), kToken);
  ASSERT_TRUE(runner.healthy());
  auto status = runner.json("GET", "/docker/status", nullptr, 200);
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["socket"], socket);
  EXPECT_EQ(status["reason"], "docker daemon unavailable: cannot connect to " + socket +
                                  ": No such file or directory");
}

}  // namespace
