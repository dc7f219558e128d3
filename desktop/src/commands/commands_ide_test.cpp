#include <gtest/gtest.h>

#include "desktop/src/commands/commands.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "desktop/src/windows/quit.h"

namespace desktop::commands {
namespace {

using shell::HeadlessApp;
using shell::Json;

class IdeCommandsTest : public ::testing::Test {
 protected:
  IdeCommandsTest()
      : app_(builder(slot_), config(), shell::testing::envOf({{"HOME", home_.path().string()}})) {
    *slot_ = &app_;
    EXPECT_TRUE(app_.start());
  }

  static shell::Builder builder(std::shared_ptr<shell::App*> slot) {
    shell::Builder b;
    b.invokeHandler([slot](const shell::Invoke& call) { return dispatch_command(**slot, call); });
    return b;
  }
  static shell::AppConfig config() {
    shell::AppConfig c;
    c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
    c.accessCheck = [](std::string_view, const shell::CallOrigin&) { return base::Status{}; };
    shell::WindowSpec main;
    main.label = "main";
    main.page = shell::Page::remote("https://app.vemora.app/");
    c.windows = {main};
    return c;
  }

  void manageRunner() {
    app_.states().manage(std::make_shared<runner_link::RunnerState>("abc", "https://app.vemora.app",
                                                                    home_.path() / "workspaces"));
  }

  HeadlessApp::Answer call(const std::string& cmd,
                           shell::Invoke::Payload payload = Json::object()) {
    auto a = app_.invoke("main", cmd, std::move(payload));
    EXPECT_TRUE(a) << cmd;
    return a ? *a : HeadlessApp::Answer{};
  }

  shell::testing::TempDir home_;
  std::shared_ptr<shell::App*> slot_ = std::make_shared<shell::App*>(nullptr);
  HeadlessApp app_;
};

TEST_F(IdeCommandsTest, ArgumentErrors) {
  manageRunner();
  struct Case {
    const char* command;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {"open_desk_window", "{}",
       "invalid args `desk` for command `open_desk_window`: command open_desk_window missing "
       "required key desk"},
      {"open_desk_window", R"({"desk":3})",
       "invalid args `desk` for command `open_desk_window`: invalid type: integer `3`, expected a "
       "string"},
      {"quit_answered", R"({"quit":"yes"})",
       "invalid args `quit` for command `quit_answered`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"browser_hide", R"({"id":-1})",
       "invalid args `id` for command `browser_hide`: invalid value: integer `-1`, expected u32"},
      {"browser_hide", R"({"id":4294967296})",
       "invalid args `id` for command `browser_hide`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"browser_hide", R"({"id":1.5})",
       "invalid args `id` for command `browser_hide`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"browser_open", R"({"id":1,"url":"https://a.example","rect":[1,2,3]})",
       "invalid args `rect` for command `browser_open`: invalid length 3, expected struct Rect "
       "with 4 elements"},
      // The first argument that fails is the answer.
      {"browser_open", R"({"id":"x","url":3})",
       "invalid args `id` for command `browser_open`: invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, Json::parse(c.args));
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    EXPECT_EQ(a.value, c.want) << c.command << " " << c.args;
  }
  auto bytes = call("open_desk_window", shell::Invoke::Bytes("raw"));
  EXPECT_EQ(bytes.value,
            "invalid args `desk` for command `open_desk_window`: command open_desk_window expected "
            "a value for key desk but the IPC call used a bytes payload");
}

TEST_F(IdeCommandsTest, MissingState) {
  auto a = call("boot_info");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("`state` on command `boot_info`"), std::string::npos);
}

TEST_F(IdeCommandsTest, AnswersOfTheBodies) {
  manageRunner();
  auto open = call("open_vemora");
  EXPECT_TRUE(open.ok);
  EXPECT_EQ(open.value, nullptr);
  app_.sync();
  EXPECT_TRUE(app_.webview("main")->url.starts_with("https://app.vemora.app#runner="));

  auto boot = call("boot_info");
  EXPECT_TRUE(boot.ok);
  EXPECT_EQ(boot.value["webBase"], "https://app.vemora.app");

  auto desk = call("open_desk_window", Json{{"desk", "d1"}});
  EXPECT_TRUE(desk.ok);
  EXPECT_TRUE(app_.hasWindow("desk-d1"));
  auto bad = call("open_desk_window", Json{{"desk", "a b"}});
  EXPECT_EQ(bad.value, "That desk address does not look like one");

  auto tab = call(
      "browser_open",
      Json::parse(R"({"id":2,"url":"http://127.0.0.1:5199","rect":{"x":0,"y":40,"w":8,"h":6}})"));
  EXPECT_TRUE(tab.ok);
  EXPECT_EQ(tab.value, "http://127.0.0.1:5199/");
  EXPECT_EQ(call("browser_navigate", Json{{"id", 9}, {"url", "https://a.example"}}).value,
            "the browser tab is not open");
  EXPECT_EQ(call("browser_close_all").value, nullptr);
  EXPECT_FALSE(app_.hasWebview("browser-2"));

  app_.queueFolderAnswer("/home/me/p");
  auto folder = call("pick_folder");
  EXPECT_EQ(folder.value, "/home/me/p");
  auto cancelled = call("pick_folder");
  EXPECT_EQ(cancelled.value, nullptr);

  EXPECT_EQ(call("quit_working").value, nullptr);
  EXPECT_EQ(call("quit_answered", Json{{"quit", false}}).value, nullptr);
  app_.sync();
  EXPECT_EQ(app_.exitCode(), std::nullopt);

  EXPECT_FALSE(dispatch_command(app_, shell::Invoke("no_such", Json::object(), {}, {})));
}

}  // namespace
}  // namespace desktop::commands
