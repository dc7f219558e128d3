// The palette's commands as its page calls them: search over the runner state, runs that close
// or keep the palette, the clip report, and the window commands.

#include "desktop/src/palette_commands/palette_commands.h"

#include <gtest/gtest.h>

#include "desktop/src/palette/hotkey.h"
#include "desktop/src/palette_commands/test_app.h"

namespace desktop::palette_commands {
namespace {

using shell::Json;

std::string slurp(const std::filesystem::path& p) { return shell::testing::readFile(p); }

class PaletteCommandsTest : public testing::PaletteAppTest {};

TEST_F(PaletteCommandsTest, SearchReadsTheRunnerState) {
  {
    std::lock_guard lock(state->palette_hotkey_mu);
    state->palette_hotkey = "Alt+Space";
  }
  {
    std::lock_guard lock(state->clipboard_mu);
    state->clipboard = {"one", "two"};
  }
  {
    std::lock_guard lock(state->workspaces_mu);
    state->workspaces = {{0, "vemora", "main", "/src/vemora", false}};
  }
  Json answer = call("palette_search", {{"query", "vemora"}});
  EXPECT_EQ(answer["hotkey"], "Alt+Space");
  EXPECT_EQ(answer["clipCount"], 2);
  EXPECT_EQ(answer["clipLimit"], 48);
  ASSERT_FALSE(answer["hits"].empty());
  bool project = false;
  for (const auto& h : answer["hits"])
    project |= h["id"].get<std::string>().starts_with("workspace:");
  EXPECT_TRUE(project) << answer.dump();

  Json home = call("palette_search", {{"query", "  "}, {"shelf", ""}});
  EXPECT_EQ(home["hits"].size(), 9u);
  for (const auto& h : home["hits"]) {
    EXPECT_TRUE(h["runnable"].get<bool>());
    EXPECT_TRUE(h["positions"].empty());
  }
  Json none = call("palette_search", {{"query", ""}, {"shelf", "No such shelf"}});
  EXPECT_TRUE(none["hits"].empty());
  EXPECT_EQ(none["shelves"], home["shelves"]);
}

TEST_F(PaletteCommandsTest, MessagesForIdsNoSourceRuns) {
  const std::pair<std::string, std::string> cases[] = {
      {"quit", "Malformed command"},
      {"APP:quit", "Unknown command source"},
      {"apps:quit", "Unknown command source"},
  };
  for (const auto& [id, message] : cases) {
    EXPECT_EQ(call("palette_run", {{"id", id}, {"query", ""}, {"alt", false}}),
              (Json{{"message", message}, {"close", false}}))
        << id;
  }
  EXPECT_FALSE(app->exitCode());
  EXPECT_EQ(events("palette://opened"), 0u);
}

TEST_F(PaletteCommandsTest, ADoneActionClosesAndAFailureShowsThePaletteAgain) {
  palette::open_palette(*app, *app);
  ASSERT_TRUE(app->showWindow("main"));
  app->sync();
  EXPECT_EQ(call("palette_run", {{"id", "app:toggle-window"}, {"query", ""}, {"alt", false}}),
            (Json{{"message", "Window hidden"}, {"close", true}}));
  app->sync();
  EXPECT_FALSE(app->window("main")->state.visible);
  EXPECT_FALSE(palette::palette_is_open());
  EXPECT_FALSE(app->window("palette")->state.visible);

  // No start page was recorded: the provider status cannot be shown.
  size_t opened = events("palette://opened");
  Json failed = call("palette_run", {{"id", "app:providers"}, {"query", ""}, {"alt", false}});
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with("Provider status: "))
      << failed.dump();
  EXPECT_EQ(failed["close"], false);
  app->sync();
  EXPECT_TRUE(palette::palette_is_open());
  EXPECT_TRUE(app->window("palette")->state.visible);
  EXPECT_EQ(events("palette://opened"), opened + 1);
}

TEST_F(PaletteCommandsTest, ANoticeIsShownInsteadOfTheMessage) {
  Json answer = call("palette_run", {{"id", "clip:save"}, {"query", ""}, {"alt", false}});
  EXPECT_EQ(answer, (Json{{"message", "Nothing in the clipboard to save"}, {"close", false}}))
      << answer.dump();
}

TEST_F(PaletteCommandsTest, AShellJustEndedIsNoLongerOffered) {
  {
    std::lock_guard lock(state->sessions_mu);
    state->sessions = {{"s1", "proj-1", "claude"}, {"s2", "proj-1", "codex"}};
  }
  fake.always("/workspaces/proj-1/terms/s1", {200, R"({"status":"closed"})"});
  auto rows = [&] {
    std::vector<std::string> ids;
    Json found = call("palette_search", {{"query", "shell"}});
    for (const auto& h : found["hits"]) {
      if (h["id"].get<std::string>().starts_with("term:open/")) ids.push_back(h["id"]);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  ASSERT_EQ(rows(), (std::vector<std::string>{"term:open/proj-1/s1", "term:open/proj-1/s2"}));
  EXPECT_EQ(call("palette_run", {{"id", "term:open/proj-1/s1"}, {"query", ""}, {"alt", true}}),
            (Json{{"message", "Shell ended"}, {"close", false}}));
  EXPECT_EQ(rows(), std::vector<std::string>{"term:open/proj-1/s2"});
}

TEST_F(PaletteCommandsTest, ClipSavedLogsHowItEndedAndShowsTheWholeText) {
  struct Case {
    Json args;
    std::string shown;
    std::string logged;
  };
  const std::string secret = "token sk-live-123 in the clipboard";
  const Case cases[] = {
      {{{"ok", true}, {"error", "ignored"}}, "Kept in Vemora", "clip: Kept in Vemora"},
      {{{"ok", false}}, "Not kept", "clip: Not kept"},
      {{{"ok", false}, {"error", ""}}, "Not kept: ", "clip: Not kept (0 bytes of error text)"},
      {{{"ok", false}, {"error", secret}},
       "Not kept: " + secret,
       "clip: Not kept (34 bytes of error text)"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(call("clip_saved", c.args).is_null());
    auto sent = app->emitted();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().event, "clip://result");
    EXPECT_EQ(sent.back().target, std::optional<std::string>("palette"));
    EXPECT_EQ(sent.back().payload, c.shown);
  }
  std::string log = slurp(app->paths()->appLog / "desktop.log");
  for (const auto& c : cases) EXPECT_NE(log.find(c.logged + "\n"), std::string::npos) << c.logged;
  EXPECT_EQ(log.find("sk-live"), std::string::npos);
  EXPECT_EQ(log.find("ignored"), std::string::npos);
}

TEST_F(PaletteCommandsTest, DismissHidesAndActivateOpens) {
  EXPECT_TRUE(call("mox_pet_activate", Json::object()).is_null());
  app->sync();
  EXPECT_TRUE(palette::palette_is_open());
  EXPECT_TRUE(app->window("palette")->state.visible);
  EXPECT_TRUE(call("palette_dismiss", Json::object()).is_null());
  app->sync();
  EXPECT_FALSE(palette::palette_is_open());
  EXPECT_FALSE(app->window("palette")->state.visible);
}

TEST_F(PaletteCommandsTest, TheHooksAreThePalettes) {
  EXPECT_EQ(commands::parse_hotkey("Control+Shift+Space"), "⌃⇧Space");
  auto chosen = palette::palette_hotkey_setting({{"VEMORA_PALETTE_HOTKEY", "Super+K"}});
  EXPECT_EQ(commands::register_palette_hotkey(*app, *app, chosen), "Super+K");
  EXPECT_NE(slurp(app->paths()->appLog / "desktop.log").find("hotkey: registered Super+K\n"),
            std::string::npos);
  commands::open_palette(*app, *app);
  app->sync();
  EXPECT_TRUE(palette::palette_is_open());
}

}  // namespace
}  // namespace desktop::palette_commands
