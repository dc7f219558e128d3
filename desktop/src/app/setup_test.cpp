// Setup on the headless shell against the fake runner (and, for the start, the real runner that
// ships beside these tests): what each decision leaves behind, the flags, the hotkey, and the
// failures that end the start.

#include "desktop/src/app/setup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/http/server.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/hooks.h"
#include "desktop/src/companion/companion_poller.h"
#include "desktop/src/context/capabilities.h"
#include "desktop/src/ide/ide_link.h"
#include "desktop/src/runner_bridge/bridge_state.h"
#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "desktop/src/updater/updater.h"
#include "desktop/src/windows/quit.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_runner.h"
#include "tests/support/tempdir.h"

namespace desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A loopback address that nothing listens on.
std::string freeAddress() {
  auto l = base::http::Listener::listen("127.0.0.1:0");
  return l ? l->address() : std::string();
}

class SetupTest : public ::testing::Test {
 protected:
  // What the program installed before the test changed anything.
  commands::SubsystemHooks saved_hooks = commands::subsystem_hooks();
  SetupTest() {
    commands::subsystem_hooks().palette.open_palette = [this](shell::Windows&, shell::Events&) {
      ++palettes;
    };
  }
  ~SetupTest() override {
    stop();
    commands::subsystem_hooks() = saved_hooks;
  }

  // The runner threads end before the app they hold goes; a started runner is ended.
  void stop() {
    if (!app) return;
    if (auto s = app->states().tryState<runner_link::RunnerState>()) {
      s->generation.fetch_add(1);
      if (auto child = s->take_child()) {
        pid_t pid = child->pid();
        child.reset();
        ::kill(pid, SIGKILL);
      }
      s->threads.join();
    }
    app.reset();
  }

  std::string home() const { return tmp.path() + "/home"; }
  fs::path data() const { return fs::path(home()) / ".local/share/com.vemora.desktop"; }

  // A host whose sleeps are recorded (and kept short), so that the adopted-runner watch shows.
  runner_link::RunnerHost host(const std::string& address) {
    return runner_link::RunnerHost(address, [this](std::chrono::milliseconds) {
      ++sleeps;
      std::this_thread::sleep_for(20ms);
    });
  }

  // Starts an app whose setup hook is setup with `in` and the test's settings; its result and
  // standard error are kept.
  base::Status start(runner_link::RunnerHost host, std::vector<std::string> args,
                     bool withHome = true, bool icon = true) {
    SetupInputs in{std::move(host), std::move(args),
                   withHome ? settings.with("HOME", home()) : settings};
    shell::Builder b;
    b.setup([in](shell::App& a) { return setup_app_with(a, in); });
    shell::AppConfig c =
        shell::testing::mainWindowConfig(shell::Page::remote("https://app.vemora.app/start"));
    if (icon) c.windowIcon = {1, 1, {0, 0, 0, 255}};
    c.windows[0].visible = false;
    app = std::make_unique<shell::HeadlessApp>(b, std::move(c), in.settings);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    base::Status s = app->start();
    app->sync();
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return s;
  }

  // A fake runner of the app's own build: it is adopted.
  void sameBuild() { fake.health(R"({"ok":true,"build":"0.7.84","busy":0,"liveShells":0})"); }

  testsupport::TempDir tmp;
  // What a started runner finds besides its own variables.
  base::Environment settings{{"PATH", "/usr/bin:/bin"}};
  testsupport::FakeRunner fake;
  std::atomic<int> sleeps{0};
  std::atomic<int> palettes{0};
  std::unique_ptr<shell::HeadlessApp> app;
  std::string out, err;
};

TEST_F(SetupTest, AnAdoptedRunnerLeavesAWatchAndNoChild) {
  sameBuild();
  ASSERT_TRUE(start(host(fake.address()), {"vemora"})) << err;
  auto state = app->states().tryState<runner_link::RunnerState>();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->take_child());
  EXPECT_EQ(state->generation.load(), 0u);
  EXPECT_EQ(state->web_base, std::string(context::kDefaultWebBase));
  EXPECT_EQ(state->workspaces_dir, data() / "workspaces");
  EXPECT_EQ(state->token, base::trimView(slurp(data() / "runner-token")));
  {
    std::lock_guard lock(state->console_url_mu);
    EXPECT_EQ(state->console_url, "https://app.vemora.app/start");
  }
  std::vector<std::string> sources;
  for (const auto& s : state->palette_sources) sources.emplace_back(s->name());
  EXPECT_EQ(sources, (std::vector<std::string>{"app", "workspace", "mox", "memory", "clip", "term",
                                               "soon", "voice"}));
  EXPECT_TRUE(testsupport::eventually([&] { return sleeps.load() > 0; }));  // the watch

  EXPECT_TRUE(app->states().tryState<runner_bridge::BridgeState>());
  EXPECT_TRUE(app->states().tryState<windows::QuitGate>());
  EXPECT_TRUE(app->states().tryState<commands::VoiceState>());
  EXPECT_TRUE(app->states().tryState<updater::UpdateGate>());
  EXPECT_TRUE(app->states().tryState<updater::UpdateState>());
  EXPECT_TRUE(app->states().tryState<updater::UpdateAutoItem>());
  EXPECT_TRUE(app->states().tryState<companion::CompanionPollerThread>());
  EXPECT_TRUE(app->tray("vemora"));
  EXPECT_EQ(app->appMenu()->items.size(), 4u);
  EXPECT_EQ(*app->autostartEnabled(), true);

  EXPECT_NE(err.find("runner: adopting the live one on 7681\n"), std::string::npos) << err;
  EXPECT_NE(err.find("voice: dictation hotkey Alt+D unavailable: voice is not built into this "
                     "binary\n"),
            std::string::npos);
  // No hotkey without the palette: the line, the tooltip and an empty label.
  EXPECT_NE(err.find("no global hotkey available; the palette opens from the tray\n"),
            std::string::npos);
  EXPECT_EQ(app->tray("vemora")->tooltip, "Vemora — hotkey unavailable");
  EXPECT_TRUE(out.empty()) << out;
  // Start-up lines stay out of the desktop log.
  EXPECT_EQ(slurp(data() / "logs" / "desktop.log").find("voice:"), std::string::npos);
  EXPECT_TRUE(app->window("main")->state.visible);
}

TEST_F(SetupTest, AnOlderBusyRunnerIsAdoptedWithTheStaleLine) {
  fake.health(R"({"ok":true,"build":"0.7.80","busy":1,"liveShells":3})");
  ASSERT_TRUE(start(host(fake.address()), {"vemora"})) << err;
  EXPECT_NE(err.find("runner: resident 0.7.80 is older than the app, busy with 3 piece(s) of "
                     "work — adopting\nrunner: adopting the live one on 7681\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(app->states().state<runner_link::RunnerState>().take_child());
  EXPECT_TRUE(testsupport::eventually([&] { return sleeps.load() > 0; }));
}

TEST_F(SetupTest, WithNoRunnerItStartsOneAndKeepsTheChild) {
  std::string address = freeAddress();
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(start(host(address), {"vemora", "--background"})) << err;
  auto state = app->states().tryState<runner_link::RunnerState>();
  ASSERT_TRUE(state);
  {
    std::lock_guard lock(state->child_mu);
    EXPECT_TRUE(state->child);
  }
  EXPECT_TRUE(testsupport::eventually([&] {
    return runner_link::get_runner_health(state->host, state->token, runner_link::kHealthLimit)
        .has_value();
  }));
  EXPECT_EQ(sleeps.load(), 0);  // no watch of an adopted runner
  EXPECT_EQ(err.find("adopting"), std::string::npos);
}

TEST_F(SetupTest, FlagsDecideTheMainWindow) {
  sameBuild();
  struct Case {
    std::vector<std::string> args;
    bool visible;
    int palettes;
  };
  const Case cases[] = {
      {{"vemora"}, true, 0},
      {{"vemora", "--background"}, false, 0},
      {{"vemora", "--palette"}, false, 1},
      {{"vemora", "--background", "--palette"}, false, 1},
      {{"vemora", "--Palette", "--background "}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    palettes = 0;
    ASSERT_TRUE(start(host(fake.address()), c.args)) << err;
    EXPECT_EQ(app->window("main")->state.visible, c.visible);
    EXPECT_EQ(palettes.load(), c.palettes);
    stop();
  }
}

TEST_F(SetupTest, TheHotkeyLabelReachesTheTooltipAndTheIdeAddress) {
  sameBuild();
  settings = settings.with("VEMORA_DICTATION_HOTKEY", "Ctrl+D");
  commands::subsystem_hooks().palette.register_palette_hotkey =
      [](shell::Process&, shell::Shortcuts&, const std::optional<std::string>&) {
        return std::optional<std::string>("Alt+Space");
      };
  commands::subsystem_hooks().palette.parse_hotkey = [](std::string_view) {
    return std::string("⌥Space");
  };
  ASSERT_TRUE(start(host(fake.address()), {"vemora"})) << err;
  EXPECT_EQ(app->tray("vemora")->tooltip, "Vemora — Alt+Space calls MOX");
  EXPECT_EQ(app->tray("vemora")->menu.items.front().text, "Call MOX (Alt+Space)");
  EXPECT_EQ(ide::palette_hotkey_text(app->states().state<runner_link::RunnerState>()), "Alt+Space");
  EXPECT_EQ(err.find("no global hotkey"), std::string::npos);
  EXPECT_NE(err.find("voice: dictation hotkey Ctrl+D unavailable"), std::string::npos);
}

TEST_F(SetupTest, NoHotkeyGivesAnEmptyHotkeyInTheIdeAddress) {
  sameBuild();
  settings = settings.with("VEMORA_PALETTE_HOTKEY", "none");
  ASSERT_TRUE(start(host(fake.address()), {"vemora"})) << err;
  EXPECT_EQ(app->tray("vemora")->tooltip, "Vemora — hotkey unavailable");
  ASSERT_TRUE(ide::open_ide(*app, app->states().state<runner_link::RunnerState>(), std::nullopt));
  app->sync();
  EXPECT_NE(app->webview("main")->url.find("&hotkey=&"), std::string::npos)
      << app->webview("main")->url;
}

TEST_F(SetupTest, ARefusedWebUrlGivesTheHostedBaseSilently) {
  sameBuild();
  settings = settings.with("VEMORA_WEB_URL", "https://elsewhere.example/");
  ASSERT_TRUE(start(host(fake.address()), {"vemora"})) << err;
  EXPECT_EQ(app->states().state<runner_link::RunnerState>().web_base,
            std::string(context::kDefaultWebBase));
  EXPECT_EQ(err.find("elsewhere"), std::string::npos) << err;
  EXPECT_EQ(err.find("VEMORA_WEB_URL"), std::string::npos) << err;
}

TEST_F(SetupTest, FailuresThatEndTheStart) {
  sameBuild();
  auto refused = start(host(fake.address()), {"vemora"}, true, /*icon=*/false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a tray icon needs an image");
  EXPECT_FALSE(app->states().tryState<runner_link::RunnerState>());
  stop();

  auto homeless = start(host(fake.address()), {"vemora"}, /*withHome=*/false);
  EXPECT_FALSE(homeless);
  EXPECT_FALSE(app->states().tryState<runner_link::RunnerState>());
  stop();

  fs::create_directories(data() / "runner-token");
  auto token = start(host(fake.address()), {"vemora"});
  EXPECT_FALSE(token);
  EXPECT_FALSE(app->states().tryState<runner_link::RunnerState>());
  stop();
  fs::remove(data() / "runner-token");

  // Nothing listens, and the runner cannot be started: its message ends setup.
  std::string address = freeAddress();
  ASSERT_FALSE(address.empty());
  std::ofstream(data() / "workspaces") << "a file";
  auto start_failed = start(host(address), {"vemora"});
  ASSERT_FALSE(start_failed);
  EXPECT_TRUE(start_failed.error().message().starts_with("Create workspaces: "))
      << start_failed.error().message();
  EXPECT_FALSE(app->states().tryState<runner_link::RunnerState>());
}

TEST(MigrateStateDir, OnlyTheFirstOlderFolderMovesAndAnExistingOneStays) {
  testsupport::TempDir tmp;
  fs::path root(tmp.path());
  fs::path dir = root / "com.vemora.desktop";
  fs::create_directories(root / "sh.vemora.desktop");
  fs::create_directories(root / "sh.vemora.companion");
  std::ofstream(root / "sh.vemora.desktop" / "runner-token") << "kept";
  ::testing::internal::CaptureStderr();
  migrate_state_dir(dir);
  EXPECT_EQ(slurp(dir / "runner-token"), "kept");
  EXPECT_FALSE(fs::exists(root / "sh.vemora.desktop"));
  EXPECT_TRUE(fs::exists(root / "sh.vemora.companion"));
  // The folder now exists: nothing more moves, nothing is said.
  migrate_state_dir(dir);
  EXPECT_TRUE(fs::exists(root / "sh.vemora.companion"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  testsupport::TempDir only;
  fs::path lone = fs::path(only.path()) / "com.vemora.desktop";
  fs::create_directories(fs::path(only.path()) / "sh.vemora.companion");
  migrate_state_dir(lone);
  EXPECT_TRUE(fs::is_directory(lone));
}

TEST(MigrateStateDir, AFailedRenameSaysSoAndTriesTheNext) {
  testsupport::TempDir tmp;
  fs::path root(tmp.path());
  fs::path dir = root / "com.vemora.desktop";
  fs::create_directories(root / "sh.vemora.desktop");
  fs::create_directories(root / "sh.vemora.companion");
  // A dangling link in its place: the folder reads as missing, and no folder can replace it.
  fs::create_symlink(root / "nowhere", dir);
  ::testing::internal::CaptureStderr();
  migrate_state_dir(dir);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string reason = std::error_code(ENOTDIR, std::generic_category()).message();
  EXPECT_EQ(err, "state migration sh.vemora.desktop -> " + dir.string() + " failed: " + reason +
                     "; starting fresh\nstate migration sh.vemora.companion -> " + dir.string() +
                     " failed: " + reason + "; starting fresh\n");
  EXPECT_TRUE(fs::exists(root / "sh.vemora.desktop"));
  EXPECT_TRUE(fs::exists(root / "sh.vemora.companion"));
}

TEST(DictationHotkey, TheValueOrAltD) {
  EXPECT_EQ(dictation_hotkey_or_default(std::nullopt), "Alt+D");
  EXPECT_EQ(dictation_hotkey_or_default("Ctrl+Shift+D"), "Ctrl+Shift+D");
}

}  // namespace
}  // namespace desktop::app
