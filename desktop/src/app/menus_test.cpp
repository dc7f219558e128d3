// The tray and the application menu on the headless shell: their entries, and what choosing
// one or clicking the icon does.

#include "desktop/src/app/menus.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/fs.h"
#include "base/strings.h"
#include "desktop/src/commands/hooks.h"
#include "desktop/src/ide/ide_link.h"
#include "desktop/src/runner_link/runner_state.h"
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
using shell::MenuItem;

// What the palette's and MOX's hooks were asked, for tests that stand in for them.
struct HookLog {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> force{false};
  commands::PetSwitches stored{true, false};

  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class MenusTest : public ::testing::Test {
 protected:
  // What the program installed before the test changed anything.
  commands::SubsystemHooks saved_hooks = commands::subsystem_hooks();
  void SetUp() override {
    auto& h = commands::subsystem_hooks();
    h.palette.open_palette = [this](shell::Windows&, shell::Events&) { log.add("open_palette"); };
    h.pet.read_pet_switches = [this](shell::Process&) { return log.stored; };
    h.pet.set_pet_visible = [this](shell::Windows&, shell::Events&, shell::StateBag&, bool on) {
      log.add(std::string("set_pet_visible ") + (on ? "on" : "off"));
    };
    h.pet.pet_state = [this](shell::StateBag&) { return &log.force; };
    h.pet.save_pet_switches = [this](shell::StateBag&) {
      log.add(std::string("save force=") + (log.force.load() ? "1" : "0"));
    };
    shell::Builder b;
    b.onMenuEvent(&on_app_menu_event);
    b.onLoadFailed(&ide::on_load_failed);
    shell::AppConfig c =
        shell::testing::mainWindowConfig(shell::Page::remote("https://app.vemora.app/"));
    c.windowIcon = {1, 1, {0, 0, 0, 255}};
    app = std::make_unique<shell::HeadlessApp>(b, std::move(c),
                                               shell::testing::envOf({{"HOME", tmp.path()}}));
    ASSERT_TRUE(app->start());
  }
  void TearDown() override {
    if (auto s = app->states().tryState<runner_link::RunnerState>()) s->generation.fetch_add(1);
    app.reset();
    commands::subsystem_hooks() = saved_hooks;
  }

  std::shared_ptr<runner_link::RunnerState> manageRunner(const std::string& address) {
    auto s = std::make_shared<runner_link::RunnerState>(
        "tok", "https://app.vemora.app", fs::path(tmp.path()) / "data" / "workspaces",
        runner_link::RunnerHost(address));
    app->states().manage(s);
    return s;
  }

  // A desk window "desk-a1" that has the focus.
  bool focusedDesk() {
    shell::WindowSpec desk;
    desk.label = "desk-a1";
    if (!app->createWindow(desk)) return false;
    app->setFocused("desk-a1", true);
    return true;
  }

  testsupport::TempDir tmp;
  HookLog log;
  std::unique_ptr<shell::HeadlessApp> app;
};

// "text" for plain entries, "[x] text" / "[ ] text" for check entries, "--" for separators.
std::vector<std::string> shape(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    switch (i.kind) {
      case MenuItem::Kind::Separator:
        out.push_back("--");
        break;
      case MenuItem::Kind::Check:
        out.push_back(i.id + " " + (i.checked ? "[x] " : "[ ] ") + i.text);
        break;
      case MenuItem::Kind::Standard:
        out.push_back("std " + std::to_string(static_cast<int>(i.standard)));
        break;
      default:
        out.push_back(i.id + " " + i.text + (i.accelerator.empty() ? "" : " " + i.accelerator));
    }
    EXPECT_TRUE(i.enabled);
  }
  return out;
}

TEST_F(MenusTest, TheTrayItsEntriesAndTheUpdateEntryAsManagedState) {
  ASSERT_TRUE(build_tray_menu(*app, *app));
  auto tray = app->tray("vemora");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Vemora");
  EXPECT_FALSE(tray->icon.empty());
  EXPECT_EQ(shape(tray->menu.items),
            (std::vector<std::string>{
                "palette Call MOX (no hotkey)", "open Open Vemora", "new-window New window",
                "show Provider status", "--", "pet [x] MOX on screen",
                "pet-force [ ] Force click calls MOX", "--", "update Check for updates…",
                "update-auto [x] Update automatically", "--",
                "stop-runner Stop runner (kills shells)", "quit Quit Vemora"}));
  auto item = app->states().tryState<updater::UpdateAutoItem>();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, "update-auto");
  // A second tray is refused by the shell, and that failure is the builder's answer.
  EXPECT_FALSE(build_tray_menu(*app, *app));
}

TEST_F(MenusTest, TheAutomaticUpdateSettingAndNoStoredSwitches) {
  commands::subsystem_hooks().pet.read_pet_switches = nullptr;
  updater::update_set_auto(*app, app->states(), false);
  auto menu = tray_menu(*app);
  EXPECT_FALSE(menu.items[5].checked);  // pet
  EXPECT_FALSE(menu.items[6].checked);  // pet-force
  EXPECT_FALSE(menu.items[9].checked);  // update-auto
}

TEST_F(MenusTest, TheApplicationMenu) {
  auto menu = build_app_menu();
  ASSERT_EQ(menu.items.size(), 4u);
  const char* titles[] = {"Vemora", "Edit", "View", "Window"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(menu.items[i].text, titles[i]);
  using S = MenuItem::Standard;
  auto std = [](S s) { return "std " + std::to_string(static_cast<int>(s)); };
  EXPECT_EQ(
      shape(menu.items[0].items),
      (std::vector<std::string>{std(S::About), "--", "menu-quit Quit Vemora CmdOrCtrl+Alt+Q"}));
  EXPECT_EQ(shape(menu.items[1].items),
            (std::vector<std::string>{std(S::Undo), std(S::Redo), "--", std(S::Cut), std(S::Copy),
                                      std(S::Paste), std(S::SelectAll)}));
  EXPECT_EQ(shape(menu.items[2].items),
            (std::vector<std::string>{"menu-reload Reload CmdOrCtrl+R", "--",
                                      "menu-fullscreen Enter Full Screen Ctrl+Super+F"}));
  EXPECT_EQ(shape(menu.items[3].items),
            (std::vector<std::string>{"menu-new-window New Window CmdOrCtrl+N",
                                      "menu-move-desk Move This Desk to a New Window "
                                      "Shift+CmdOrCtrl+N",
                                      "menu-console Provider status", "--", std(S::Minimize),
                                      std(S::Maximize), "--", std(S::CloseWindow)}));
}

TEST_F(MenusTest, PetSwitchesGoThroughTheirHooks) {
  ASSERT_TRUE(build_tray_menu(*app, *app));
  app->clickTrayItem("vemora", "pet");
  app->clickTrayItem("vemora", "pet");
  app->clickTrayItem("vemora", "pet-force");
  app->sync();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"set_pet_visible off", "set_pet_visible on",
                                                 "save force=1"}));
  EXPECT_TRUE(log.force.load());
}

TEST_F(MenusTest, TheIconOpensThePaletteOnALeftReleaseOnly) {
  ASSERT_TRUE(build_tray_menu(*app, *app));
  using E = shell::TrayIconEvent;
  app->clickTrayIcon("vemora", {E::Kind::Click, E::Button::Right, E::ButtonState::Up});
  app->clickTrayIcon("vemora", {E::Kind::Click, E::Button::Left, E::ButtonState::Down});
  app->clickTrayIcon("vemora", {E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up});
  app->clickTrayIcon("vemora", {E::Kind::Enter, E::Button::Left, E::ButtonState::Up});
  app->sync();
  EXPECT_TRUE(log.all().empty());
  app->clickTrayIcon("vemora", {E::Kind::Click, E::Button::Left, E::ButtonState::Up});
  app->sync();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"open_palette"}));
  app->clickTrayItem("vemora", "palette");
  app->sync();
  EXPECT_EQ(log.all().size(), 2u);
}

// A copy of sleep named like the runner, so that stopping a resident finds and ends it.
std::unique_ptr<shell::Child> lookalike(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path exe = dir / "fh-runner";
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  shell::ChildSpec spec;
  spec.program = exe.string();
  spec.args = {"60"};
  auto c = shell::spawnChild(spec, {});
  return c ? std::move(*c) : nullptr;
}

TEST_F(MenusTest, StopRunnerKillsTheOwnChildWithoutAskingTheResident) {
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(build_tray_menu(*app, *app));
  auto state = manageRunner(fake.address());
  auto child = lookalike(fs::path(tmp.path()) / "own");
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  state->put_child(std::move(child));
  state->runner_ready.store(true);
  app->clickTrayItem("vemora", "stop-runner");
  ASSERT_TRUE(testsupport::eventually([&] { return state->generation.load() == 1; }));
  EXPECT_TRUE(testsupport::eventually([&] { return !state->runner_ready.load(); }));
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_FALSE(state->take_child());
  EXPECT_TRUE(fake.seen().empty());  // the resident's stop asks the runner's health first
}

TEST_F(MenusTest, StopRunnerStopsAnAdoptedResident) {
  testsupport::FakeRunner fake;
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(build_tray_menu(*app, *app));
  auto state = manageRunner(fake.address());
  auto resident = lookalike(fs::path(tmp.path()) / "old");
  ASSERT_TRUE(resident);
  fs::create_directories(state->app_data_dir());
  std::ofstream(state->pid_file()) << resident->pid();
  app->clickTrayItem("vemora", "stop-runner");
  ASSERT_TRUE(testsupport::eventually([&] { return resident->exited(); }));
  EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(state->pid_file()); }));
  EXPECT_EQ(state->generation.load(), 1u);
}

TEST_F(MenusTest, ReloadGoesToTheMainWindowWhicheverHasTheFocus) {
  ASSERT_TRUE(focusedDesk());
  app->clickMenuItem("menu-reload");
  app->sync();
  EXPECT_EQ(app->webview("main")->scripts, (std::vector<std::string>{std::string(kReloadScript)}));
  EXPECT_TRUE(app->webview("desk-a1")->scripts.empty());
  EXPECT_EQ(kReloadScript,
            "(window.IDEExt&&window.IDEExt.requestReload)?window.IDEExt.requestReload('manual'):"
            "location.reload()");
}

TEST_F(MenusTest, OpenVemoraOfflineBringsTheConsoleBackAndTheMenusReachItAnyTime) {
  ASSERT_TRUE(build_tray_menu(*app, *app));
  auto state = manageRunner("127.0.0.1:9");
  {
    std::lock_guard lock(state->console_url_mu);
    state->console_url = "vemora-page://localhost/index.html";
  }
  auto mainUrl = [&] {
    for (int i = 0; i < 3; ++i) app->sync();
    return app->webview("main")->url;
  };
  const std::string console = "vemora-page://localhost/index.html";
  app->clickTrayItem("vemora", "open");
  ASSERT_TRUE(mainUrl().starts_with("https://app.vemora.app#")) << mainUrl();
  app->failLoad("main", "Error resolving \u201capp.vemora.app\u201d: Name or service not known");
  EXPECT_TRUE(mainUrl().starts_with(console + "#notice=The%20web%20IDE%20at%20https")) << mainUrl();
  EXPECT_EQ(mainUrl().find("tok"), std::string::npos) << mainUrl();

  // Whatever the window shows, the tray's and the window menu's "Provider status" bring the
  // console back, which stays.
  app->clickTrayItem("vemora", "open");
  ASSERT_TRUE(mainUrl().starts_with("https://app.vemora.app#"));
  ASSERT_TRUE(app->hideWindow("main"));
  app->clickTrayItem("vemora", "show");
  EXPECT_EQ(mainUrl(), console + "#stay");
  EXPECT_TRUE(app->windowState("main")->visible);
  app->clickTrayItem("vemora", "open");
  ASSERT_TRUE(mainUrl().starts_with("https://app.vemora.app#"));
  app->clickMenuItem("menu-console");
  EXPECT_EQ(mainUrl(), console + "#stay");
}

TEST_F(MenusTest, FullScreenTogglesTheTargetWindow) {
  app->clickMenuItem("menu-fullscreen");
  app->sync();
  EXPECT_TRUE(app->window("main")->state.fullscreen);
  app->clickMenuItem("menu-fullscreen");
  app->sync();
  EXPECT_FALSE(app->window("main")->state.fullscreen);
}

TEST_F(MenusTest, MoveDeskGoesToTheFocusedDeskAndNowhereWithoutATarget) {
  ASSERT_TRUE(focusedDesk());
  app->clickMenuItem("menu-move-desk");
  app->sync();
  auto ev = app->emitted();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "desk-a1");
  EXPECT_EQ(ev[0].event, "desk://move-out");
  EXPECT_TRUE(ev[0].payload.is_null());

  ASSERT_TRUE(app->destroyWindow("desk-a1"));
  ASSERT_TRUE(app->destroyWindow("main"));
  app->clickMenuItem("menu-move-desk");
  app->clickMenuItem("menu-fullscreen");
  app->clickMenuItem("menu-reload");
  app->sync();
  EXPECT_EQ(app->emitted().size(), 1u);
}

// What a text a person sees may not hold: the other system's key glyphs and its name.
std::vector<std::string> foreign_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view glyph : {"⌘", "⌥", "⌃", "⇧"}) {
    if (text.find(glyph) != std::string_view::npos) out.emplace_back(glyph);
  }
  for (size_t at = text.find("Mac"); at != std::string_view::npos; at = text.find("Mac", at + 1)) {
    bool wordStart = at == 0 || !base::isAlpha(text[at - 1]);
    bool wordEnd = at + 3 >= text.size() || !base::isAlpha(text[at + 3]);
    if (wordStart && wordEnd) out.emplace_back(text.substr(at, 12));
  }
  return out;
}

void menu_texts(const std::vector<shell::MenuItem>& items, std::vector<std::string>& out) {
  for (const auto& i : items) {
    out.push_back(i.text);
    menu_texts(i.items, out);
  }
}

TEST_F(MenusTest, EveryVisibleTextSpeaksLinux) {
  std::vector<std::string> texts;
  for (const auto& hotkey :
       {std::optional<std::string>("Alt+Space"), std::optional<std::string>()}) {
    menu_texts(tray_menu(*app, hotkey).items, texts);
    texts.push_back(windows::close_hint_text(2, hotkey.value_or("")));
  }
  menu_texts(build_app_menu().items, texts);
  // The pages as they are embedded: every text they show, scripts' messages included.
  for (const char* page : {"index.html", "palette.html", "mox.html"}) {
    auto text = base::fs::readFile(std::string(VEMORA_UI_DIR) + "/" + page);
    ASSERT_TRUE(text) << page;
    texts.push_back(*text);
  }
  for (const auto& t : texts) {
    EXPECT_EQ(foreign_words(t), std::vector<std::string>{}) << t.substr(0, 200);
  }
  EXPECT_EQ(foreign_words("on this Mac."), std::vector<std::string>{"Mac."});
}

}  // namespace
}  // namespace desktop::app
