#include "runner/internal/httpapi/voice_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/http/recorder.h"
#include "base/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

class VoiceHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "home/.vemora";
    fs::create_directories(root_);
    fs::create_directories(tmp_ / "scratch");
    env_.set("PATH", "/usr/bin:/bin").set("TMPDIR", tmp_ / "scratch");
    env_.unset("FAKE_PIPER_MODE").unset("FAKE_PIPER_DIR");
  }
  void install(fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(root_ + "/piper");
    fs::copy_file(std::string(VEMORA_SUPPORT_BIN) + "/piper", root_ + "/piper/piper",
                  fs::copy_options::overwrite_existing);
    fs::permissions(root_ + "/piper/piper", perms);
  }
  void voice(const std::string& file) {
    fs::create_directories(root_ + "/voices");
    std::ofstream(root_ + "/voices/" + file) << "model";
  }
  base::http::ResponseRecorder call(void (VoiceHttp::*h)(W&, R&), std::string body = "") {
    base::http::Request r("POST", "/voice/speak", {}, std::move(body));
    base::http::ResponseRecorder w;
    (VoiceHttp(tmp_ / "home").*h)(w, r);
    return w;
  }
  Value status() {
    auto w = call(&VoiceHttp::handleVoiceStatus);
    EXPECT_EQ(w.code(), 200);
    return base::json::parse(w.body()).value_or(Value());
  }

  testsupport::TempDir tmp_{"vemora-voice-http"};
  std::string root_;
  testsupport::ScopedEnv env_;
};

constexpr const char* kAbsent =
    R"({"error":"voice_absent","message":"neural voice is not installed on this machine: run scripts/piper-install.sh"})"
    "\n";

TEST_F(VoiceHttpTest, StatusFollowsWhatIsInstalled) {
  Value none = status();
  EXPECT_EQ(none["ready"], false);
  EXPECT_EQ(none["installed"], false);
  EXPECT_EQ(none["bin"], "");
  EXPECT_EQ(none["voiceDir"], root_ + "/voices");
  EXPECT_TRUE(none["voices"].is_null());

  // Voices are listed without the program, and a program without its execute bit is absent.
  voice("de_DE-thorsten.onnx");
  voice("de_DE-thorsten.onnx.json");
  voice("en_US-amy.onnx");
  install(fs::perms::owner_read | fs::perms::owner_write);
  Value noBin = status();
  EXPECT_EQ(noBin["installed"], false);
  EXPECT_EQ(noBin["voices"], *base::json::parse(R"([{"name":"de_DE-thorsten","lang":"de"},)"
                                                R"({"name":"en_US-amy","lang":"en"}])"));
  EXPECT_EQ(call(&VoiceHttp::handleVoiceSpeak, R"({"text":"hi"})").body(), kAbsent);

  install();
  Value ready = status();
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["bin"], root_ + "/piper/piper");

  fs::remove_all(root_ + "/voices");
  Value noVoices = status();
  EXPECT_EQ(noVoices["ready"], false);
  EXPECT_EQ(noVoices["installed"], true);
  auto w = call(&VoiceHttp::handleVoiceSpeak, R"({"text":"hi"})");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(), kAbsent);
}

TEST_F(VoiceHttpTest, Speak) {
  VEMORA_NEED_TOOL(testsupport::findTool("espeak-ng"), "espeak-ng");
  install();
  voice("en_US-amy.onnx");
  const std::string bad = R"({"error":"bad_request","message":"send {text, voice?, lang?}"})"
                          "\n";
  const std::string tooLarge = R"({"error":"too_large","message":"request body exceeds 64 KiB"})"
                               "\n";
  struct Case {
    std::string name, body;
    int status;
    std::string answer;  // the whole body unless the answer is audio
  } cases[] = {
      {"spoken", R"({"Text":"hello","voice":"","lang":"en"})", 200, ""},
      {"blank", R"({"text":"  \n"})", 502,
       R"({"error":"voice_failed","message":"nothing to say"})"
       "\n"},
      {"not JSON", "say hello", 400, bad},
      {"text of the wrong type", R"({"text":5})", 400, bad},
      {"an array", R"(["hello"])", 400, bad},
      {"past the limit, inside the value",
       R"({"text":")" + std::string(kMaxSpeakBody, 'a') + R"("})", 413, tooLarge},
      {"past the limit after the value",
       R"({"text":"hello"})" + std::string(kMaxSpeakBody, ' ') + "x", 413, tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(&VoiceHttp::handleVoiceSpeak, c.body);
    EXPECT_EQ(w.code(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.header().get("Content-Type"), "audio/wav");
      EXPECT_EQ(w.header().get("Cache-Control"), "no-store");
      EXPECT_TRUE(w.body().starts_with("RIFF"));
    } else {
      EXPECT_EQ(w.body(), c.answer);
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp_ / "scratch"));

  env_.set("FAKE_PIPER_MODE", "fail");
  auto refused = call(&VoiceHttp::handleVoiceSpeak, R"({"text":"hello"})");
  EXPECT_EQ(refused.code(), 502);
  EXPECT_EQ(
      refused.body(),
      R"({"error":"voice_failed","message":"piper refused: exit status 3: voice model refused"})"
      "\n");
  EXPECT_TRUE(fs::is_empty(tmp_ / "scratch"));
}

}  // namespace
}  // namespace runner::httpapi
