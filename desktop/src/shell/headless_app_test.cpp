#include "desktop/src/shell/headless_app.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/src/shell/test_util.h"

namespace desktop::shell {
namespace {

using testing::envOf;
using testing::TempDir;

AppConfig config() {
  AppConfig c;
  c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
  WindowSpec main;
  main.label = "main";
  main.page = Page::local("index.html");
  main.size = {1280, 820};
  main.center = true;
  WindowSpec palette;
  palette.label = "palette";
  palette.page = Page::local("palette.html");
  palette.visible = false;
  c.windows = {main, palette};
  c.deepLinkSchemes = {"vemora"};
  c.accessCheck = [](std::string_view cmd, const CallOrigin& o) -> base::Status {
    if (cmd == "local_only" && !o.local)
      return base::fail(base::errorf("Command {} not allowed by ACL", cmd));
    return {};
  };
  return c;
}

TEST(HeadlessApp, StartMakesTheWindowsThenCallsSetupOnTheMainThread) {
  Builder b;
  std::vector<std::string> seen;
  std::thread::id setupThread;
  HeadlessApp* self = nullptr;
  b.setup([&](App& app) -> base::Status {
    setupThread = std::this_thread::get_id();
    seen.push_back("setup windows=" + std::to_string(app.windowLabels().size()));
    EXPECT_TRUE(app.onMainThread());
    return {};
  });
  HeadlessApp app(b, config());
  self = &app;
  ASSERT_TRUE(app.start(
      [&](App&, const RunEvent& ev) { seen.push_back("run " + std::to_string(int(ev.kind))); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"setup windows=2", "run 0"}));
  EXPECT_NE(setupThread, std::this_thread::get_id());
  EXPECT_FALSE(self->onMainThread());
  auto main = app.window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->state.visible);
  EXPECT_EQ(main->state.position, (Position{320, 130}));
  EXPECT_FALSE(app.window("palette")->state.visible);
  EXPECT_EQ(app.webviewUrl("palette").value(), "vemora-page://localhost/palette.html");

  app.exit(3);
  app.sync();
  EXPECT_EQ(app.exitCode(), 3);
  EXPECT_EQ(seen.back(), "run 2");
  EXPECT_EQ(seen[seen.size() - 2], "run 1");
}

TEST(HeadlessApp, ASetupErrorIsTheStartsResult) {
  Builder b;
  b.setup([](App&) -> base::Status { return base::fail(base::Error("no token file")); });
  HeadlessApp app(b, config());
  auto st = app.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no token file");
}

TEST(HeadlessApp, WindowOperationsAndEvents) {
  Builder b;
  std::vector<std::string> events;
  b.onWindowEvent([&](App&, const std::string& label, WindowEvent& ev) {
    events.push_back(label + " " + std::to_string(int(ev.kind)));
    if (ev.kind == WindowEvent::Kind::CloseRequested && label == "main") ev.preventClose();
  });
  HeadlessApp app(b, config());
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.minimizeWindow("main"));
  ASSERT_TRUE(app.hideWindow("main"));
  app.clearOperations();
  ASSERT_TRUE(app.unminimizeWindow("main"));
  ASSERT_TRUE(app.showWindow("main"));
  ASSERT_TRUE(app.focusWindow("main"));
  EXPECT_EQ(app.operations(),
            (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  auto st = app.windowState("main").value();
  EXPECT_TRUE(st.visible && st.focused && !st.minimized);
  EXPECT_FALSE(app.showWindow("nope"));
  WindowSpec dup;
  dup.label = "main";
  EXPECT_FALSE(app.createWindow(dup));

  app.requestClose("main");     // kept open by the handler
  app.requestClose("palette");  // closes
  app.setFocused("main", false);
  app.moveByUser("main", {5, 6});
  app.sync();
  EXPECT_TRUE(app.hasWindow("main"));
  EXPECT_FALSE(app.hasWindow("palette"));
  EXPECT_FALSE(app.hasWebview("palette"));
  app.sync();
  EXPECT_EQ(events,
            (std::vector<std::string>{"main 0", "palette 0", "palette 4", "main 1", "main 2"}));
}

TEST(HeadlessApp, ChildWebviews) {
  Builder b;
  HeadlessApp app(b, config());
  ASSERT_TRUE(app.start());
  std::vector<std::string> asked;
  ChildWebviewSpec spec{"browser-7",
                        Page::remote("https://example.org/"),
                        {1, 2, 300, 200},
                        [&](const std::string& url) {
                          asked.push_back(url);
                          return url.starts_with("https:");
                        }};
  ASSERT_TRUE(app.createChildWebview("main", spec));
  EXPECT_EQ(asked, (std::vector<std::string>{"https://example.org/"}));
  EXPECT_FALSE(app.createChildWebview("main", spec));  // label taken
  ChildWebviewSpec other;
  other.label = "browser-8";
  EXPECT_FALSE(app.createChildWebview("gone", other));
  ASSERT_TRUE(app.setWebviewBounds("browser-7", {0, 0, 10, 10}));
  ASSERT_TRUE(app.hideWebview("browser-7"));
  EXPECT_FALSE(app.webview("browser-7")->visible);
  ASSERT_TRUE(app.evalScript("browser-7", "history.back()"));
  EXPECT_EQ(app.webview("browser-7")->scripts, (std::vector<std::string>{"history.back()"}));
  EXPECT_FALSE(app.closeWebview("main"));
  ASSERT_TRUE(app.closeWebview("browser-7"));
  EXPECT_FALSE(app.hasWebview("browser-7"));
}

TEST(HeadlessApp, IpcFromPagesIsJudgedByTheirAddress) {
  Builder b;
  b.invokeHandler([](const Invoke& c) {
    if (c.command() != "local_only" && c.command() != "where") return false;
    c.resolve(Json{{"window", c.origin().windowLabel}, {"local", c.origin().local}});
    return true;
  });
  HeadlessApp app(b, config());
  ASSERT_TRUE(app.start());
  auto a = app.invoke("main", "local_only").value();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, (Json{{"window", "main"}, {"local", true}}));

  ASSERT_TRUE(app.navigate("main", Page::remote("https://ide.example/#token")));
  EXPECT_EQ(app.invoke("main", "local_only").value().value,
            "Command local_only not allowed by ACL");
  // An address that merely begins like the page origin is not local.
  ASSERT_TRUE(app.navigate("main", Page::remote("vemora-page://localhost.evil/x")));
  EXPECT_EQ(app.invoke("main", "where").value().value["local"], false);
  EXPECT_EQ(app.invoke("main", "nothing").value().value, "Command nothing not found");
  EXPECT_FALSE(app.invoke("absent", "where"));
}

TEST(HeadlessApp, TheCheckLearnsWhetherTheTopFrameCalls) {
  Builder b;
  int bodies = 0;
  b.invokeHandler([&](const Invoke& c) {
    ++bodies;
    c.resolve(c.origin().topFrame);
    return true;
  });
  AppConfig c = config();
  c.accessCheck = [](std::string_view cmd, const CallOrigin& o) -> base::Status {
    if (!o.topFrame) return base::fail(base::errorf("Command {} not allowed by ACL", cmd));
    return {};
  };
  HeadlessApp app(b, std::move(c));
  ASSERT_TRUE(app.start());
  EXPECT_EQ(app.invoke("main", "where").value().value, true);
  auto framed = app.invokeFromFrame("main", false, "where").value();
  EXPECT_FALSE(framed.ok);
  EXPECT_EQ(framed.value, "Command where not allowed by ACL");
  app.pageMessage("main", R"({"kind":"invoke","id":9,"cmd":"where","args":{}})", false);
  auto msgs = app.webview("main")->messages;
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["ok"], false);
  EXPECT_EQ(bodies, 1);
}

TEST(HeadlessApp, TheProgramsDispatcherMayTakeTheShellsOwnOperations) {
  Builder b;
  std::vector<std::string> seen;
  b.invokeHandler([&](const Invoke& c) {
    seen.push_back(c.command());
    if (c.command() != "plugin:event|emit") return false;
    c.resolve("mine");
    return true;
  });
  HeadlessApp app(b, config());
  ASSERT_TRUE(app.start());
  EXPECT_EQ(app.invoke("main", "plugin:event|emit", Json{{"event", "a"}}).value().value, "mine");
  // What the dispatcher leaves, the shell answers.
  auto listen = app.invoke("main", "plugin:event|listen", Json{{"event", "a"}, {"handler", 5}});
  EXPECT_EQ(listen.value().value, 5);
  EXPECT_EQ(app.router().pageListeners("main", "a"), (std::vector<uint32_t>{5}));
  app.listenPage("main", app.webview("main")->document, "b", 6);
  EXPECT_EQ(app.router().pageListeners("main", "b"), (std::vector<uint32_t>{6}));
  app.unlistenPage("main", app.webview("main")->document, "b", 6);
  EXPECT_TRUE(app.router().pageListeners("main", "b").empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"plugin:event|emit", "plugin:event|listen"}));
}

TEST(HeadlessApp, EventsToPagesAndFromPages) {
  Builder b;
  HeadlessApp app(b, config());
  ASSERT_TRUE(app.start());
  app.pageMessage(
      "main",
      R"({"kind":"invoke","id":1,"cmd":"plugin:event|listen","args":{"event":"update://status","handler":3}})");
  std::vector<Json> heard;
  app.listen("pet://oops", [&](const Json& p) { heard.push_back(p); });
  ASSERT_TRUE(
      app.invoke("palette", "plugin:event|emit", Json{{"event", "pet://oops"}, {"payload", "x"}})
          .value()
          .ok);
  EXPECT_EQ(heard, (std::vector<Json>{"x"}));

  app.emit("update://status", Json{{"stage", "idle"}});
  app.emitTo("palette", "update://status", 1);  // palette does not listen
  auto msgs = app.webview("main")->messages;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["kind"], "answer");
  EXPECT_EQ(msgs[1]["event"]["payload"], (Json{{"stage", "idle"}}));
  EXPECT_TRUE(app.webview("palette")->messages.empty());
  EXPECT_EQ(app.emitted().size(), 2u);

  // A new page in the view has none of the old page's listeners.
  ASSERT_TRUE(app.navigate("main", Page::local("index.html")));
  app.emit("update://status", 2);
  EXPECT_EQ(app.webview("main")->messages.size(), 2u);
}

TEST(HeadlessApp, TrayMenusAndShortcuts) {
  Builder b;
  std::vector<std::string> menu;
  b.onMenuEvent([&](App&, const std::string& id) { menu.push_back(id); });
  HeadlessApp app(b, config());
  ASSERT_TRUE(app.start());
  std::vector<std::string> tray;
  TraySpec spec;
  spec.id = "vemora";
  spec.tooltip = "Vemora";
  spec.menu.items = {MenuItem::plain("open", "Open Vemora"),
                     MenuItem::check("pet", "MOX on screen", true)};
  spec.onMenu = [&](App& a, const std::string& id) {
    tray.push_back(id + (id == "pet" ? (a.menuItemChecked("pet").value() ? "=on" : "=off") : ""));
  };
  EXPECT_FALSE(app.createTray(spec));  // no image
  spec.icon = Image{1, 1, {0, 0, 0, 255}};
  ASSERT_TRUE(app.createTray(spec));
  ASSERT_TRUE(app.setTrayTooltip("vemora", "Vemora — ⌥Space calls MOX"));
  EXPECT_EQ(app.tray("vemora")->tooltip, "Vemora — ⌥Space calls MOX");
  app.clickTrayItem("vemora", "pet");
  app.clickTrayItem("vemora", "open");
  app.sync();
  EXPECT_EQ(tray, (std::vector<std::string>{"pet=off", "open"}));
  ASSERT_TRUE(app.setMenuItemChecked("pet", true));
  EXPECT_TRUE(app.menuItemChecked("pet").value());
  EXPECT_FALSE(app.menuItemChecked("open"));

  ASSERT_TRUE(app.setAppMenu(Menu{
      {MenuItem::submenu("View", {MenuItem::plain("menu-reload", "Reload", "CmdOrCtrl+R")})}}));
  app.clickMenuItem("menu-reload");
  app.sync();
  EXPECT_EQ(menu, (std::vector<std::string>{"menu-reload"}));

  int pressed = 0;
  ASSERT_TRUE(app.registerShortcut("Alt+Space", [&](App&, const ShortcutEvent&) { ++pressed; }));
  EXPECT_FALSE(app.registerShortcut("Alt+Space", {}));
  auto unreadable = app.registerShortcut("none", {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "bad accelerator \"none\"");
  app.pressShortcut("Alt+Space");
  app.sync();
  EXPECT_EQ(pressed, 1);
  ASSERT_TRUE(app.unregisterShortcut("Alt+Space"));
  EXPECT_FALSE(app.isShortcutRegistered("Alt+Space"));
}

TEST(HeadlessApp, SecondStartsAndLinks) {
  std::vector<std::string> seen;
  Builder b;
  b.singleInstance({[&](App&, const std::vector<std::string>& args, const std::string& cwd) {
                      seen.push_back("second " + std::to_string(args.size()) + " " + cwd);
                    },
                    true})
      .deepLink();
  // The first start's own link waits for the handler.
  HeadlessApp app(b, config(), {}, {"vemora", "vemora://auth?code=first"});
  ASSERT_TRUE(app.start());
  app.secondStart({"vemora", "vemora://auth?code=2"}, "/w");
  app.secondStart({"vemora", "vemora://a", "vemora://b"}, "/w");
  app.sync();
  app.onOpenUrl([&](App&, const std::vector<std::string>& urls) {
    for (const auto& u : urls) seen.push_back("url " + u);
  });
  app.secondStart({"vemora", "vemora://auth?code=3"}, "/w");
  app.sync();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "second 2 /w", "second 3 /w", "url vemora://auth?code=first",
                      "url vemora://auth?code=2", "url vemora://auth?code=3", "second 2 /w"}));
}

TEST(HeadlessApp, DialogsNotificationsAndFolders) {
  TempDir tmp;
  Builder b;
  b.autostart({{"--background"}});
  HeadlessApp app(b, config(), envOf({{"HOME", tmp.path().string()}}));
  ASSERT_TRUE(app.start());
  app.queueFolderAnswer("/picked");
  app.queueConfirmAnswer(true);
  auto folder = std::async(std::launch::async, [&] {
    return app.pickFolderBlocking({"Pick", ""});
  });
  EXPECT_EQ(folder.get().value(), std::optional<std::string>("/picked"));
  EXPECT_EQ(app.pickFolderBlocking({"Again", ""}).value(), std::nullopt);  // cancelled
  EXPECT_TRUE(app.confirmBlocking({"Quit?", "Really"}).value());
  EXPECT_EQ(app.dialogs(),
            (std::vector<std::string>{"folder: Pick", "folder: Again", "confirm: Quit?: Really"}));
  // On the main thread a blocking dialog would wait for itself.
  std::promise<bool> onMain;
  app.post([&] { onMain.set_value(!app.confirmBlocking({}).has_value()); });
  EXPECT_TRUE(onMain.get_future().get());

  ASSERT_TRUE(app.notify({"Agent waits", "claude in api", "Glass"}));
  app.setNotifyError("no notification server");
  EXPECT_FALSE(app.notify({"x", "y", ""}));
  EXPECT_EQ(app.notifications().size(), 1u);

  EXPECT_EQ(app.paths().value().appLog, tmp.path() / ".local/share/com.vemora.desktop/logs");
  ASSERT_TRUE(app.autostartEnable());
  EXPECT_TRUE(app.autostartEnabled().value());
  EXPECT_FALSE(app.clipboardText());
  ASSERT_TRUE(app.setClipboardText("t"));
  EXPECT_EQ(app.clipboardText().value(), "t");
}

TEST(HeadlessApp, AFailedLoadReachesTheHandlersOnTheMainThread) {
  Builder b;
  std::vector<std::string> seen;
  b.onLoadFailed([&](App& app, const LoadFailure& f) {
    EXPECT_TRUE(app.onMainThread());
    seen.push_back(f.webview + " " + f.window + " " + f.url + " " + f.reason);
    return f.webview == "main";
  });
  HeadlessApp app(b, config());
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.navigate("main", Page::remote("https://ide.example/#token=t")));
  app.failLoad("main", "Error resolving \u201cide.example\u201d");
  app.failLoad("palette", "refused");
  app.failLoad("gone", "nothing");  // no such view: nothing happens
  app.sync();
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "main main https://ide.example/#token=t Error resolving \u201cide.example\u201d",
                "palette palette vemora-page://localhost/palette.html refused"}));
  EXPECT_TRUE(app.webview("main")->loadFailed);
  EXPECT_TRUE(app.webview("main")->failureHandled);
  EXPECT_FALSE(app.webview("palette")->failureHandled);
  // The next load starts afresh.
  ASSERT_TRUE(app.navigate("main", Page::local("index.html")));
  EXPECT_FALSE(app.webview("main")->loadFailed);
  EXPECT_FALSE(app.webview("main")->failureHandled);
}

TEST(HeadlessApp, WhetherThePageShownMayCallFollowsTheAccessCheckAndTheLastLoad) {
  HeadlessApp app(Builder{}, config());
  ASSERT_TRUE(app.start());
  EXPECT_TRUE(app.pageMayCall("main", "local_only"));  // the local page
  EXPECT_TRUE(app.pageMayCall("main", "anything"));
  ASSERT_TRUE(app.navigate("main", Page::remote("https://ide.example/")));
  EXPECT_FALSE(app.pageMayCall("main", "local_only"));
  EXPECT_TRUE(app.pageMayCall("main", "anything"));
  app.failLoad("main", "offline");
  app.sync();
  EXPECT_FALSE(app.pageMayCall("main", "anything"));
  EXPECT_FALSE(app.pageMayCall("gone", "anything"));

  AppConfig noCheck = config();
  noCheck.accessCheck = nullptr;  // every call refused
  HeadlessApp refusing(Builder{}, noCheck);
  ASSERT_TRUE(refusing.start());
  EXPECT_FALSE(refusing.pageMayCall("main", "anything"));
}

}  // namespace
}  // namespace desktop::shell
