#include "desktop/src/runner_link/runner_start.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "desktop/src/shell/headless_app.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace desktop::runner_link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> tail(const std::vector<std::string>& v, size_t from) {
  return std::vector<std::string>(v.begin() + static_cast<long>(from), v.end());
}

TEST(RunnerEnvironmentAndArguments, Table) {
  testsupport::TempDir tmp;
  fs::path home = fs::path(tmp.path()) / "home";
  fs::path paired = fs::path(tmp.path()) / "paired";
  fs::create_directories(home / ".vemora");
  fs::create_directories(paired / ".vemora");
  std::ofstream(paired / ".vemora" / "node.json");
  fs::path withToken = fs::path(tmp.path()) / "m2m";
  fs::create_directories(withToken / ".vemora");
  std::ofstream(withToken / ".vemora" / "m2m.token") << "svc-token\n";

  const std::string web = "https://web.example";
  const fs::path ws = "/data/app/workspaces";
  const std::vector<std::string> fixed = {
      "TERMINAL_ADDR=127.0.0.1:7681",
      "TERMINAL_TOKEN=tok",
      "RUNNER_ALLOWED_ORIGINS=https://app.vemora.app,https://vemora.app,http://localhost:5173,"
      "http://127.0.0.1:5173,http://localhost:5199,http://127.0.0.1:5199,vemora-page://localhost,"
      "http://vemora-page.localhost",
      "RUNNER_PID_FILE=/data/app/runner.pid",
      "RUNNER_LOG_FILE=/data/app/runner.log",
      "VEM_DETACH=1",
      "WORKSPACES_DIR=/data/app/workspaces",
  };
  auto plus = [&](std::vector<std::string> more) {
    std::vector<std::string> v = fixed;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  struct Case {
    const char* name;
    std::optional<fs::path> home;
    std::optional<std::string> m2mEnv;
    std::optional<std::string> code;
    std::vector<std::string> args;
    std::vector<std::string> envTail;
  };
  const std::string code = std::string(64, 'a') + "." + std::string(32, 'b');
  const Case cases[] = {
      {"no node file, no code", home, std::nullopt, std::nullopt, {}, fixed},
      {"node file, no code", paired, std::nullopt, std::nullopt, {"node", "--control", web}, fixed},
      {"a code with HOME unset",
       std::nullopt,
       std::nullopt,
       code,
       {"node", "--control", web},
       plus({"VEMORA_PAIR_CODE=" + code})},
      {"blank service token in the environment, one in the file",
       withToken,
       "   ",
       std::nullopt,
       {},
       plus({"VEMORA_M2M_TOKEN=svc-token", "VEMORA_CONTROL_URL=" + web})},
      {"service token in the environment wins",
       withToken,
       " env-token ",
       std::nullopt,
       {},
       plus({"VEMORA_M2M_TOKEN=env-token", "VEMORA_CONTROL_URL=" + web})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Environment settings{{"PATH", "/bin"}, {"TERMINAL_ADDR", "1.2.3.4:5"}, {"LANG", "C"}};
    if (c.home) settings = settings.with("HOME", c.home->string());
    if (c.m2mEnv) settings = settings.with("VEMORA_M2M_TOKEN", *c.m2mEnv);
    EXPECT_EQ(runner_arguments(settings, web, c.code), c.args);
    auto got = runner_environment(settings, RunnerHost(), "tok", ws, web, c.code);
    // The settings come first, less those the runner's own variables replace.
    std::vector<std::string> kept;
    if (c.home) kept.push_back("HOME=" + c.home->string());
    kept.insert(kept.end(), {"LANG=C", "PATH=/bin"});
    ASSERT_GE(got.size(), kept.size());
    EXPECT_EQ((std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(kept.size()))),
              kept);
    EXPECT_EQ(tail(got, kept.size()), c.envTail);
  }
}

TEST(StartRunner, AWorkspacesFolderThatCannotBeMadeStartsNothing) {
  testsupport::TempDir tmp;
  fs::path blocker = fs::path(tmp.path()) / "file";
  std::ofstream(blocker) << "x";
  shell::HeadlessApp app(shell::Builder{}, shell::AppConfig{});
  auto r = start_runner(app, {{"HOME", tmp.path()}}, RunnerHost(), "tok", blocker / "workspaces",
                        "https://web.example", std::nullopt, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Create workspaces: ")) << r.error();
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "runner.pid"));
}

std::string freeAddress() {
  auto l = base::http::Listener::listen("127.0.0.1:0");
  return l ? l->address() : std::string();
}

TEST(StartRunner, TheRealRunnerAnswersWithTheToken) {
  testsupport::TempDir tmp;
  base::Environment settings{{"HOME", tmp.path() + "/home"}, {"PATH", "/usr/bin:/bin"}};
  fs::path ws = fs::path(tmp.path()) / "app" / "workspaces";
  RunnerHost host(freeAddress());
  shell::HeadlessApp app(shell::Builder{}, shell::AppConfig{}, settings);
  const std::string token = std::string(32, 't') + "-start";
  auto child = start_runner(app, settings, host, token, ws, "https://web.example", std::nullopt, 0);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(fs::is_directory(ws));

  EXPECT_TRUE(testsupport::eventually(
      [&] { return get_runner_health(host, token, kHealthLimit).has_value(); }));
  base::http::Client client;
  base::http::ClientRequest req;
  req.url = host.base_url() + "/workspaces";
  auto refused = client.send(base::Context::background(), req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  req.headers.add("Authorization", "Bearer " + token);
  auto listed = client.send(base::Context::background(), req);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  pid_t pid = (*child)->pid();
  EXPECT_EQ(read_runner_pid_file(ws), pid);
  EXPECT_TRUE(is_runner_process(pid));

  child->reset();  // no more events; the process lives on
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST(PumpRunnerOutput, ACrlfLineIsPrintedOnceAndTheEndHandsOver) {
  shell::HeadlessApp app(shell::Builder{}, shell::AppConfig{});
  std::vector<std::chrono::milliseconds> sleeps;
  auto state = std::make_shared<RunnerState>(
      "tok", "https://web.example", "/nonexistent/workspaces",
      RunnerHost(freeAddress(), [&](std::chrono::milliseconds d) { sleeps.push_back(d); }));
  state->generation = 1;  // the pumped runner belongs to an older generation
  app.states().manage(state);
  shell::ChildSpec spec;
  spec.program = std::string(VEMORA_SUPPORT_BIN) + "/print-and-die";
  ::testing::internal::CaptureStderr();
  std::atomic<bool> ended{false};
  auto pump = pump_runner_output(app, 0);
  auto child = app.spawn(spec, [&](const shell::ChildEvent& e) {
    pump(e);
    if (e.kind == shell::ChildEvent::Kind::Terminated) ended = true;
  });
  ASSERT_TRUE(child);
  EXPECT_TRUE(testsupport::eventually([&] { return ended.load(); }));
  state->threads.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "runner: started and dying\n");
  EXPECT_TRUE(sleeps.empty());  // the restart thread saw the generation had moved on
}

}  // namespace
}  // namespace desktop::runner_link
