#include "desktop/src/mox_pet/voice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "desktop/src/lib/commands.h"
#include "desktop/src/palette/fuzzy.h"
#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace desktop::mox_pet {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// The program's own command dispatcher on the headless shell, HOME in a fresh folder.
class VoiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home());
    env.unset("USERPROFILE");
    shell::Builder b;
    b.invokeHandler([slot = slot_](const shell::Invoke& call) {
      return *slot != nullptr && lib::dispatch_command(**slot, call);
    });
    app = std::make_unique<shell::HeadlessApp>(
        b, shell::testing::mainWindowConfig(shell::Page::local("index.html")),
        shell::testing::envOf({{"HOME", home()}}));
    *slot_ = app.get();
    ASSERT_TRUE(app->start());
    app->states().manage(std::make_shared<lib::VoiceState>());
  }
  void TearDown() override { *slot_ = nullptr; }

  shell::HeadlessApp::Answer call(const std::string& command, Json payload = Json::object()) {
    auto a = app->invoke("main", command, shell::Invoke::Payload(std::move(payload)));
    EXPECT_TRUE(a) << command;
    return a ? *a : shell::HeadlessApp::Answer{};
  }
  std::string home() const { return tmp.path() + "/home"; }
  fs::path marker() const { return fs::path(home()) / ".vemora" / "mic-off"; }

  testsupport::ScopedEnv env;
  testsupport::TempDir tmp;
  std::shared_ptr<shell::App*> slot_ = std::make_shared<shell::App*>(nullptr);
  std::unique_ptr<shell::HeadlessApp> app;
};

TEST_F(VoiceCommandsTest, MuteMarkerInAFreshHome) {
  auto status = call("voice_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(shell::jsonText(status.value),
            R"({"ready":false,"muted":false,"model":null,"input":null,"recording":false,)"
            R"("models_dir":""})");
  // Unmuting with no marker touches nothing.
  auto off = call("voice_set_muted", {{"muted", false}});
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.value, false);
  EXPECT_FALSE(fs::exists(fs::path(home()) / ".vemora"));

  auto on = call("voice_set_muted", {{"muted", true}});
  EXPECT_TRUE(on.ok);
  EXPECT_EQ(on.value, true);
  EXPECT_EQ(*base::fs::readFile(marker().string()), "off");
  EXPECT_EQ(call("voice_status").value["muted"], true);

  EXPECT_EQ(call("voice_set_muted", {{"muted", false}}).value, false);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(call("voice_status").value["muted"], false);
}

TEST_F(VoiceCommandsTest, AFolderInTheMarkersPlace) {
  ASSERT_TRUE(base::fs::makeDirAll(marker().string()));
  EXPECT_EQ(call("voice_status").value["muted"], true);
  auto off = call("voice_set_muted", {{"muted", false}});
  EXPECT_FALSE(off.ok);
  EXPECT_TRUE(off.value.get<std::string>().starts_with("cannot remove " + marker().string() + ": "))
      << off.value;
  EXPECT_TRUE(fs::is_directory(marker()));
}

TEST_F(VoiceCommandsTest, HomeFromUserProfileOrNone) {
  env.unset("HOME");
  env.set("USERPROFILE", tmp.path() + "/profile");
  EXPECT_EQ(call("voice_set_muted", {{"muted", true}}).value, true);
  EXPECT_TRUE(fs::exists(fs::path(tmp.path()) / "profile" / ".vemora" / "mic-off"));

  env.unset("USERPROFILE");
  EXPECT_EQ(call("voice_status").value["muted"], false);
  for (bool muted : {true, false}) {
    auto a = call("voice_set_muted", {{"muted", muted}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "no home directory on this machine");
  }
}

TEST_F(VoiceCommandsTest, EverythingElseIsNotBuiltIn) {
  const std::string none(kNoVoice);
  struct Case {
    const char* command;
    Json payload;
  };
  const Case cases[] = {
      {"voice_start", Json::object()},
      {"voice_stop", Json::object()},
      {"voice_transcribe", {{"pcm", "AAAA"}, {"rate", 16000}}},
      {"voice_install_model", {{"size", "base"}}},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 2; ++i) {
      auto a = call(c.command, c.payload);
      EXPECT_FALSE(a.ok) << c.command;
      EXPECT_EQ(a.value, none) << c.command;
    }
  }
  EXPECT_TRUE(call("voice_cancel").ok);
  EXPECT_TRUE(call("voice_cancel").ok);
  // The command table refuses a call without its rate before the body runs.
  auto noRate = call("voice_transcribe", {{"pcm", "AAAA"}});
  EXPECT_FALSE(noRate.ok);
  EXPECT_NE(noRate.value, none);
  EXPECT_NE(noRate.value.get<std::string>().find("rate"), std::string::npos) << noRate.value;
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
