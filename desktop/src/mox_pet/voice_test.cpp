#include "desktop/src/mox_pet/voice.h"

#include <gtest/gtest.h>

#include "desktop/src/palette/fuzzy.h"
#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace desktop::mox_pet {
namespace {

// The headless shell with HOME in a fresh folder.
class VoiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder b;
    app = std::make_unique<shell::HeadlessApp>(
        b, shell::testing::mainWindowConfig(shell::Page::local("index.html")),
        shell::testing::envOf({{"HOME", home()}}));
    ASSERT_TRUE(app->start());
  }

  std::string home() const { return tmp.path() + "/home"; }

  testsupport::TempDir tmp;
  std::unique_ptr<shell::HeadlessApp> app;
};

TEST(VoiceMuteMarker, UnderHomeElseTheProfileElseNone) {
  struct Case {
    base::Environment settings;
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}, {"USERPROFILE", "/p"}}, "/h/.vemora/mic-off"},
      {{{"USERPROFILE", "/p"}}, "/p/.vemora/mic-off"},
      {{{"HOME", ""}, {"USERPROFILE", "/p"}}, "/p/.vemora/mic-off"},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(voice_mute_marker(c.settings), c.want) << c.want.value_or("none");
  }
}

TEST_F(VoiceCommandsTest, TheInstallRowSendsOneErrorToEveryPage) {
  VoiceSource voice;
  palette::PaletteContext ctx;
  auto rows = voice.items(ctx, "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "voice-install");
  EXPECT_EQ(rows[0].title, "Install the dictation model");
  EXPECT_EQ(rows[0].glyph, "↓");
  EXPECT_EQ(rows[0].group, "Voice");
  EXPECT_EQ(rows[0].boost, 2);
  EXPECT_TRUE(rows[0].runnable);
  EXPECT_EQ(rows[0].subtitle, "~148 MB, once. Speech is then recognised on this computer, offline");
  bool found = false;
  for (const auto& k : rows[0].keywords) found |= palette::fuzzy_score("диктовка", k).has_value();
  EXPECT_TRUE(found);

  auto out = voice.run(ctx, "voice-install", "", false);
  EXPECT_TRUE(out.hide);
  EXPECT_EQ(out.message, "Downloading the dictation model…");
  EXPECT_TRUE(std::holds_alternative<palette::action::InstallVoiceModel>(out.action));

  install_default_voice_model(*app, *app);
  auto errors = [&] {
    size_t n = 0;
    for (const auto& e : app->emitted()) {
      if (e.event == "voice://error") {
        EXPECT_FALSE(e.target);
        EXPECT_EQ(e.payload, std::string(kNoVoice));
        ++n;
      }
    }
    return n;
  };
  EXPECT_TRUE(testsupport::eventually([&] { return errors() == 1; }));
  app->sync();
  EXPECT_EQ(errors(), 1u);

  ctx.voice_model = "base";
  auto ready = voice.items(ctx, "");
  EXPECT_EQ(ready[0].key, "voice-how");
  EXPECT_EQ(ready[0].title, "Dictation is ready");
  EXPECT_EQ(ready[0].glyph, "◉");
  EXPECT_EQ(ready[0].boost, 0);
  EXPECT_EQ(voice.run(ctx, "voice-how", "", true).message,
            "Hold Alt and speak; let go and the text lands in the field");
  auto unknown = voice.run(ctx, "Voice-install", "", false);
  EXPECT_FALSE(unknown.hide);
  EXPECT_EQ(unknown.message, "Unknown voice command: Voice-install");
}

}  // namespace
}  // namespace desktop::mox_pet
