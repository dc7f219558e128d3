#include "runner/internal/voice/voice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/proc/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::voice {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class VoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    scratch_ = tmp_ / "scratch";
    record_ = tmp_ / "record";
    for (const auto& d : {home_, scratch_, record_}) fs::create_directories(d);
    env_.set("TMPDIR", scratch_).set("PATH", "/usr/bin:/bin");
    env_.unset("FAKE_PIPER_MODE").set("FAKE_PIPER_DIR", record_);
  }
  std::string root() const { return home_ + "/.vemora"; }
  // The stand-in program at `rel` beneath the root.
  void install(const std::string& rel, fs::perms perms = fs::perms::owner_all) {
    fs::path to = root() + "/" + rel;
    fs::create_directories(to.parent_path());
    fs::copy_file(std::string(VEMORA_SUPPORT_BIN) + "/piper", to,
                  fs::copy_options::overwrite_existing);
    fs::permissions(to, perms);
  }
  void voice(const std::string& file) {
    fs::create_directories(root() + "/voices");
    std::ofstream(root() + "/voices/" + file) << "model";
  }
  std::string recorded(const std::string& name) const {
    return base::fs::readFile(record_ + "/" + name).value_or("");
  }
  bool scratchEmpty() const {
    for (const auto& e : fs::directory_iterator(scratch_)) ADD_FAILURE() << e.path();
    return fs::is_empty(scratch_);
  }

  testsupport::TempDir tmp_{"vemora-voice"};
  std::string home_, scratch_, record_;
  testsupport::ScopedEnv env_;
};

TEST_F(VoiceTest, FindTakesTheFirstRunnableCandidate) {
  Piper none = Find(home_);
  EXPECT_EQ(none.bin, "");
  EXPECT_EQ(none.voiceDir, root() + "/voices");

  // A folder and a file without any execute bit do not count; one bit is enough.
  fs::create_directories(root() + "/piper/venv/bin/piper");
  install("piper/piper", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Find(home_).bin, "");
  install("piper/piper", fs::perms::owner_read | fs::perms::others_exec);
  EXPECT_EQ(Find(home_).bin, root() + "/piper/piper");
  fs::remove(root() + "/piper/piper");
  install("piper/piper/piper");
  EXPECT_EQ(Find(home_).bin, root() + "/piper/piper/piper");
  fs::remove(root() + "/piper/venv/bin/piper");
  install("piper/venv/bin/piper");
  EXPECT_EQ(Find(home_).bin, root() + "/piper/venv/bin/piper");

  // The search path comes last.
  fs::remove_all(root() + "/piper");
  install("../bin/piper");
  env_.set("PATH", home_ + "/bin:/usr/bin:/bin");
  EXPECT_EQ(Find(home_).bin, home_ + "/bin/piper");
}

TEST_F(VoiceTest, NoHomeFolderMeansTheWorkingFolder) {
  EXPECT_EQ(Root(""), ".vemora");
  EXPECT_EQ(Find("").voiceDir, ".vemora/voices");
}

TEST(LangOf, TwoLettersBeforeTheFirstUnderscore) {
  struct Case {
    std::string name, lang;
  } cases[] = {{"en_US-lessac-medium", "en"},
               {"EN_gb", "en"},
               {"eng_US", ""},
               {"english", ""},
               {"_x", ""},
               {"de_DE_x", "de"}};
  for (const auto& c : cases) EXPECT_EQ(LangOf(c.name), c.lang) << c.name;
}

TEST_F(VoiceTest, VoicesAndPick) {
  Piper p = Find(home_);
  EXPECT_FALSE(p.Voices());
  EXPECT_FALSE(p.Pick("", "").found);

  voice("en_US-amy.onnx");
  voice("de_DE-thorsten.onnx");
  voice("de_DE-thorsten.onnx.json");
  fs::create_directories(root() + "/voices/folder.onnx");
  auto voices = p.Voices();
  ASSERT_TRUE(voices);
  ASSERT_EQ(voices->size(), 2u);
  EXPECT_EQ((*voices)[0].name, "de_DE-thorsten");
  EXPECT_EQ((*voices)[0].lang, "de");
  EXPECT_EQ((*voices)[0].path, root() + "/voices/de_DE-thorsten.onnx");
  EXPECT_EQ((*voices)[1].name, "en_US-amy");
  EXPECT_EQ((*voices)[1].lang, "en");

  struct Case {
    std::string name, lang, picked;
  } cases[] = {
      {"en_US-amy", "de", "en_US-amy"}, {"", "en", "en_US-amy"},
      {"nobody", "en", "en_US-amy"},    {"nobody", "fr", "de_DE-thorsten"},
      {"", "EN", "de_DE-thorsten"},     {"", "", "de_DE-thorsten"},
  };
  for (const auto& c : cases) {
    Picked got = p.Pick(c.name, c.lang);
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.name, c.picked) << c.name << "/" << c.lang;
  }
}

TEST_F(VoiceTest, SayHandsTheProgramTheCutTextAndGivesTheWav) {
  VEMORA_NEED_TOOL(testsupport::findTool("espeak-ng"), "espeak-ng");
  install("piper/piper");
  voice("en_US-amy.onnx");
  // 1,199 ASCII bytes, then a two-byte letter that the limit cuts in half.
  std::string text = "  \n" + std::string(1199, 'a') + "é" + std::string(99, 'b') + " \n";
  auto wav = Find(home_).Say(base::Context::background(), text, "", "en");
  ASSERT_TRUE(wav) << wav.error().message();
  std::string sent = recorded("stdin");
  EXPECT_EQ(sent.size(), 1200u);
  EXPECT_EQ(sent, std::string(1199, 'a') + "\xc3");
  std::string args = recorded("args");
  EXPECT_THAT(args, StartsWith("--model " + root() + "/voices/en_US-amy.onnx --output_file " +
                               scratch_ + "/vemora-voice-"));
  EXPECT_TRUE(args.ends_with(".wav\n")) << args;
  EXPECT_TRUE(wav->starts_with("RIFF"));
  EXPECT_TRUE(scratchEmpty());

  // A reader of WAV files takes what came back.
  VEMORA_NEED_TOOL(testsupport::findTool("soxi"), "soxi");
  std::string copy = tmp_ / "out.wav";
  ASSERT_TRUE(base::fs::writeFileAtomic(copy, *wav, 0644));
  base::proc::Command soxi;
  soxi.argv = {"soxi", "-t", copy};
  soxi.stdoutMode = base::proc::Output::kCapture;
  auto o = base::proc::run(base::Context::background(), soxi);
  ASSERT_TRUE(o.ok()) << o.stderrText;
  EXPECT_EQ(o.stdoutText, "wav\n");
}

TEST_F(VoiceTest, SayErrorsInTheirOrder) {
  struct Case {
    std::string name;
    bool program, voices;
    std::string mode, text, err;
  } cases[] = {
      {"no program", false, true, "", "hi", "piper is not installed on this machine"},
      {"no program before nothing to say", false, false, "", " ",
       "piper is not installed on this machine"},
      {"blank text", true, true, "", " \t\n", "nothing to say"},
      {"no voices", true, false, "", "hi", "no voice models in "},
      {"refused", true, true, "fail", "hi", "piper refused: exit status 3: voice model refused"},
      {"empty file", true, true, "empty", "hi", "piper produced an empty file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    if (c.program) install("piper/piper");
    if (c.voices) voice("en_US-amy.onnx");
    env_.set("FAKE_PIPER_MODE", c.mode);
    auto got = Find(home_).Say(base::Context::background(), c.text, "", "");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(c.err));
    EXPECT_TRUE(scratchEmpty());
  }
}

TEST_F(VoiceTest, NoPlaceForTheAudio) {
  install("piper/piper");
  voice("en_US-amy.onnx");
  env_.set("TMPDIR", tmp_ / "missing");
  auto got = Find(home_).Say(base::Context::background(), "hi", "", "");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("no place for the audio: "));
}

}  // namespace
}  // namespace runner::voice
