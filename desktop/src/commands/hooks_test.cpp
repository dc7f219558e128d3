#include "desktop/src/commands/hooks.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/mox_pet/pet_state.h"
#include "desktop/src/mox_pet/voice.h"
#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "tests/support/tempdir.h"

namespace desktop::commands {
namespace {

namespace fs = std::filesystem;
using shell::Json;

std::string slurp(const fs::path& p) {
  auto t = base::fs::readFile(p.string());
  return t ? *t : std::string("<missing>");
}

TEST(PaletteRegistry, TheProgramsEightSourcesInTheirOrder) {
  auto sources = make_palette_sources();
  std::vector<std::string> names;
  for (const auto& s : sources) names.emplace_back(s->name());
  EXPECT_EQ(names, (std::vector<std::string>{"app", "workspace", "mox", "memory", "clip", "term",
                                             "soon", "voice"}));
  palette::PaletteContext ctx;
  ctx.notes = {{"a note", ""}};
  // Every source is the program's own: each answers rows for a typed query.
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_FALSE(sources[i]->items(ctx, "x").empty()) << names[i];
  }
  EXPECT_EQ(sources.back()->items(ctx, "x")[0].key, "voice-install");
}

TEST(PetHooks, TheProgramsHooksReadAndKeepTheSwitches) {
  testsupport::TempDir tmp;
  shell::Builder b;
  auto app = std::make_unique<shell::HeadlessApp>(
      b, shell::testing::mainWindowConfig(shell::Page::remote("https://app.vemora.app/")),
      shell::testing::envOf({{"HOME", tmp.path()}}));
  ASSERT_TRUE(app->start());
  EXPECT_EQ(pet_state(app->states()), nullptr);
  auto paths = app->paths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(read_pet_switches(*app).pet, false);
  ASSERT_TRUE(base::fs::makeDirAll(paths->appData.string()));
  ASSERT_TRUE(base::fs::writeFileAtomic((paths->appData / "mox-pet-switches").string(),
                                        "pet = on\nforce=1\n"));
  PetSwitches read = read_pet_switches(*app);
  EXPECT_TRUE(read.pet);
  EXPECT_TRUE(read.force);

  load_pet_switches(app->states(), paths->appData / "mox-pet-spot", {{"VEMORA_VOICE", "Ada"}});
  std::atomic<bool>* force = pet_state(app->states());
  ASSERT_NE(force, nullptr);
  EXPECT_TRUE(force->load());
  EXPECT_TRUE(mox_pet::pet_state(app->states()).pet_on);
  EXPECT_EQ(mox_pet::pet_state(app->states()).speech.voice, "Ada");
  force->store(false);
  save_pet_switches(app->states());
  EXPECT_EQ(slurp(paths->appData / "mox-pet-switches"), "pet=1\nforce=0\n");
}

// The program's own command dispatcher on the headless shell, HOME in a fresh folder unless the
// test chooses other settings before its first call.
class VoiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder b;
    b.invokeHandler([slot = slot_](const shell::Invoke& call) {
      return *slot != nullptr && dispatch_command(**slot, call);
    });
    app = std::make_unique<shell::HeadlessApp>(
        b, shell::testing::mainWindowConfig(shell::Page::local("index.html")),
        shell::testing::envOf({{"HOME", home()}}));
    *slot_ = app.get();
    ASSERT_TRUE(app->start());
  }
  void TearDown() override { *slot_ = nullptr; }

  shell::HeadlessApp::Answer call(const std::string& command, Json payload = Json::object()) {
    if (!app->states().tryState<VoiceState>()) {
      app->states().manage(
          std::make_shared<VoiceState>(VoiceState{mox_pet::voice_mute_marker(settings)}));
    }
    auto a = app->invoke("main", command, shell::Invoke::Payload(std::move(payload)));
    EXPECT_TRUE(a) << command;
    return a ? *a : shell::HeadlessApp::Answer{};
  }
  std::string home() const { return tmp.path() + "/home"; }
  fs::path marker() const { return fs::path(home()) / ".vemora" / "mic-off"; }

  testsupport::TempDir tmp;
  base::Environment settings{{"HOME", home()}};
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

TEST_F(VoiceCommandsTest, HomeFromUserProfile) {
  settings = base::Environment{{"USERPROFILE", tmp.path() + "/profile"}};
  EXPECT_EQ(call("voice_set_muted", {{"muted", true}}).value, true);
  EXPECT_TRUE(fs::exists(fs::path(tmp.path()) / "profile" / ".vemora" / "mic-off"));
  EXPECT_EQ(call("voice_status").value["muted"], true);
}

TEST_F(VoiceCommandsTest, WithNeitherHomeNorProfileNoMarker) {
  settings = base::Environment();
  EXPECT_EQ(call("voice_status").value["muted"], false);
  for (bool muted : {true, false}) {
    auto a = call("voice_set_muted", {{"muted", muted}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "no home directory on this machine");
  }
}

TEST_F(VoiceCommandsTest, EverythingElseIsNotBuiltIn) {
  const std::string none(mox_pet::kNoVoice);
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

}  // namespace
}  // namespace desktop::commands
