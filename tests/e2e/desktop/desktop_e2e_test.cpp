// The whole desktop program under a virtual X display: its main window opens the test page, the
// page calls commands and receives events, a screenshot of the screen is kept, and later starts
// hand their arguments to the first one. It starts or adopts its runner on 127.0.0.1:7681, so the
// display and the program run in private user, pid, mount and network namespaces where that port
// and the process list are the test's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "tests/support/e2e/xvfb.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::GroupProcess;
using testsupport::readText;

std::optional<Json> pageReport(GroupProcess& p, const std::string& step,
                               std::chrono::milliseconds t) {
  auto line = p.waitLine(
      [&](const std::string& l) {
        if (!l.starts_with("test-page: ")) return false;
        Json j = Json::parse(l.substr(11), nullptr, false);
        return j.is_object() && j.value("step", "") == step;
      },
      t);
  if (!line) return std::nullopt;
  return Json::parse(line->substr(11));
}

class DesktopE2E : public ::testing::Test {};

// Runs this test binary again inside a virtual display; the inner run does the work.
TEST_F(DesktopE2E, WholeProgramUnderXvfb) {
  testsupport::XvfbRun inner;
  testsupport::runUnderXvfb("DesktopE2E.Inner*", inner);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(inner.passed(3)) << inner.report();
}

TEST_F(DesktopE2E, Inner) {
  VEMORA_INSIDE_XVFB();
  testsupport::DesktopHome home(testsupport::xvfbInnerDir());
  std::vector<std::string> env = home.env();
  env.push_back(std::string("VEMORA_TEST_PAGE=") + VEMORA_E2E_PAGE);

  fs::path errFile = home.dir() / "vemora.stderr";
  GroupProcess first({VEMORA_E2E_BIN}, env, errFile);
  ASSERT_TRUE(first.started());

  auto ready = pageReport(first, "ready", 90s);
  ASSERT_TRUE(ready) << readText(errFile);
  EXPECT_EQ((*ready)["echo"], Json::parse(R"({"a":1,"b":"x<y"})")) << ready->dump();
  EXPECT_EQ((*ready)["refusal"], "refused on purpose");
  EXPECT_EQ((*ready)["unknown"], "Command no_such_command not allowed by ACL");
  EXPECT_EQ((*ready)["event"]["event"], "test://ping");
  EXPECT_EQ((*ready)["event"]["payload"], Json::parse(R"({"n":7})"));
  EXPECT_EQ((*ready)["protocol"], "vemora-page:");
  EXPECT_FALSE(ready->contains("error")) << ready->dump();

  fs::path shot = testsupport::screenshotPath("vemora-main-window.png");
  EXPECT_TRUE(testsupport::screenshot(shot, {0x1d, 0x2b, 0x53}))
      << "the page never showed on screen";
  std::cout << "screenshot: " << shot.string() << std::endl;

  // A later start hands over its arguments and working folder, then ends at once. With
  // "--palette" it leaves the main window's page alone.
  {
    GroupProcess second({VEMORA_E2E_BIN, "--palette", "--hello", "world"}, env, errFile);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(60s), std::optional<int>(0)) << readText(errFile);
  }
  auto handed = pageReport(first, "second-instance", 30s);
  ASSERT_TRUE(handed) << readText(errFile);
  EXPECT_EQ((*handed)["payload"]["args"],
            Json::array({VEMORA_E2E_BIN, "--palette", "--hello", "world"}));
  EXPECT_EQ((*handed)["payload"]["cwd"], fs::current_path().string());

  // A link as the only argument arrives as an open-url event as well.
  {
    GroupProcess third({VEMORA_E2E_BIN, "vemora://auth?code=abc"}, env, errFile);
    ASSERT_TRUE(third.started());
    EXPECT_EQ(third.wait(60s), std::optional<int>(0)) << readText(errFile);
  }
  auto link = pageReport(first, "open-url", 30s);
  ASSERT_TRUE(link) << readText(errFile);
  EXPECT_EQ((*link)["payload"], Json::array({"vemora://auth?code=abc"}));

  // The program made itself the handler of its link scheme.
  std::string entry =
      readText(home.home() / ".local/share/applications/com.vemora.desktop-handler.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vemora;"), std::string::npos) << entry;

  first.stop();
  home.killRunner();
}

// The test page calls commands of the table: the console's boot answer, a request to the runner
// that setup started, a refused path, an argument error, a body's error and a command that the
// access check keeps from a local page.
TEST_F(DesktopE2E, InnerCommands) {
  VEMORA_INSIDE_XVFB();
  testsupport::DesktopHome home(testsupport::xvfbInnerDir() / "commands");
  std::vector<std::string> env = home.env();
  env.push_back(std::string("VEMORA_TEST_PAGE=") + VEMORA_E2E_COMMANDS_PAGE);
  // Switched off: the start's fallback for a palette without a hotkey.
  env.push_back("VEMORA_PALETTE_HOTKEY=none");
  fs::path errFile = home.dir() / "vemora.stderr";
  GroupProcess app({VEMORA_E2E_BIN}, env, errFile);
  ASSERT_TRUE(app.started());

  auto r = pageReport(app, "commands", 150s);
  ASSERT_TRUE(r) << readText(errFile);
  EXPECT_FALSE(r->contains("error")) << r->dump();
  EXPECT_EQ((*r)["boot"], Json::parse(R"({"ok":true,"value":{"webBase":"https://app.vemora.app",)"
                                      R"("autoOpen":true}})"))
      << r->dump();
  EXPECT_EQ((*r)["health"]["ok"], true) << r->dump();
  EXPECT_EQ((*r)["health"]["value"]["status"], 200) << r->dump();
  EXPECT_EQ(
      (*r)["refused"],
      Json::parse(R"({"ok":false,"value":"Path not allowed by the Vemora bridge: /etc/passwd"})"));
  EXPECT_EQ((*r)["missing"]["value"],
            "invalid args `provider` for command `logout_provider`: command logout_provider "
            "missing required key provider");
  EXPECT_EQ((*r)["copy"],
            Json::parse(R"({"ok":false,"value":"Could not write to the clipboard"})"));
  EXPECT_EQ((*r)["update"],
            Json::parse(R"({"ok":false,"value":"Command update_status not allowed by ACL"})"));
  std::string err = readText(errFile);
  EXPECT_NE(err.find("voice: dictation hotkey Alt+D unavailable: voice is not built into this "
                     "binary\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("no global hotkey available; the palette opens from the tray\n"),
            std::string::npos)
      << err;

  app.stop();
  home.killRunner();
}

bool runnerAnswers(const std::string& token, int want) {
  base::http::ClientOptions o;
  o.timeout = 3s;
  base::http::Client client(o);
  auto r = client.get(base::Context::background(), "http://127.0.0.1:7681/workspaces",
                      base::http::Headers{{"Authorization", "Bearer " + token}});
  return r && r->status == want;
}

template <typename F>
bool waitFor(F&& cond, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// `vemora --background` starts its runner, which outlives it and is adopted by the next start.
TEST_F(DesktopE2E, InnerRunner) {
  VEMORA_INSIDE_XVFB();
  // The runner becomes our child once the program that started it is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testsupport::DesktopHome home(testsupport::xvfbInnerDir() / "runner");
  std::vector<std::string> env = home.env();
  fs::path appData = home.appData();

  fs::path firstErr = home.dir() / "first.stderr";
  pid_t runner = 0;
  std::string token;
  {
    GroupProcess first({VEMORA_E2E_PROGRAM, "--background"}, env, firstErr);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(waitFor(
        [&] {
          std::ifstream in(appData / "runner.pid");
          return static_cast<bool>(in >> runner) && runner > 1;
        },
        90s))
        << readText(firstErr);
    token = home.runnerToken();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_TRUE(waitFor([&] { return runnerAnswers(token, 200); }, 60s)) << readText(firstErr);
    EXPECT_TRUE(runnerAnswers("not-the-token", 401));
    ::kill(first.pid(), SIGKILL);
    EXPECT_TRUE(first.wait(30s).has_value());
  }
  EXPECT_EQ(::kill(runner, 0), 0) << "the runner went with the program";
  EXPECT_TRUE(runnerAnswers(token, 200));

  fs::path secondErr = home.dir() / "second.stderr";
  {
    GroupProcess second({VEMORA_E2E_PROGRAM, "--background"}, env, secondErr);
    ASSERT_TRUE(second.started());
    EXPECT_TRUE(waitFor(
        [&] {
          return readText(secondErr).find("runner: adopting the live one on 7681\n") !=
                 std::string::npos;
        },
        90s))
        << readText(secondErr);
    second.stop();
  }

  // Its structured log still goes to the pipe of the program that is gone: the line it logs on
  // the way out must not end it by SIGPIPE.
  ASSERT_EQ(::kill(runner, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace
