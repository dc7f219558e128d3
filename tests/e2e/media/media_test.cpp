// A real runner builds its media indexer from what the machine has: with ffmpeg and a recogniser
// with a model on its search path it plans, indexes and lists generated clips under the
// workspaces root, keeps paths and links from leading out, and sends a recording to the control
// service with its service token.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "tests/support/control/control.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/runner.h"
#include "tests/support/fake_tools.h"
#include "tests/support/skip.h"

namespace {

constexpr const char* kToken = "media-e2e-0123456789abcdef0123456789abcdef0123456789abcdef01234";

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = testsupport::findTool("ffmpeg");
    auto ffprobe = testsupport::findTool("ffprobe");
    VEMORA_NEED_TOOL(ffmpeg, "ffmpeg");
    VEMORA_NEED_TOOL(ffprobe, "ffprobe");
    dir_ = testsupport::tempDir("media-e2e");
    root_ = dir_ + "/workspaces";
    std::string bin = dir_ + "/bin";
    for (const auto& d : {root_ + "/app", dir_ + "/home", dir_ + "/secret", bin}) {
      ASSERT_TRUE(base::fs::makeDirAll(d));
    }
    ASSERT_TRUE(base::fs::symlink(*ffmpeg, bin + "/ffmpeg"));
    ASSERT_TRUE(base::fs::symlink(*ffprobe, bin + "/ffprobe"));
    ASSERT_TRUE(base::fs::symlink(testsupport::fakeTool("whisper-cli"), bin + "/whisper-cli"));
    ASSERT_TRUE(base::fs::writeFileAtomic(dir_ + "/ggml-test.bin", "model", 0644));
    ASSERT_TRUE(base::fs::writeFileAtomic(dir_ + "/secret/keys.mp4", "private", 0600));
    ASSERT_TRUE(base::fs::symlink(dir_ + "/secret", root_ + "/app/escape"));
    clip({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=2", "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
          root_ + "/app/demo.mp4"});
    clip({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", root_ + "/app/voice.wav"});
    clip({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "libvpx",
          root_ + "/app/take.webm"});
    env_ = {"PATH=" + bin + ":/usr/bin:/bin",
            "HOME=" + dir_ + "/home",
            "WORKSPACES_DIR=" + root_,
            "WHISPER_MODEL=" + dir_ + "/ggml-test.bin",
            "VEMORA_CONTROL_URL=" + control_.url(),
            "VEMORA_M2M_TOKEN=svc-token"};
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }
  void clip(const std::vector<std::string>& args) {
    base::proc::Command cmd;
    cmd.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.stderrMode = base::proc::Output::kCapture;
    auto out = base::proc::run(base::Context::background(), std::move(cmd));
    ASSERT_TRUE(out.ok()) << out.stderrText;
  }
  base::json::Value plan(const testsupport::RunnerProcess& runner, const std::string& path,
                         int want) {
    auto r = runner.send("GET", "/media/plan?path=" + base::http::queryEscape(path));
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return base::json::parse(r.body).value_or(base::json::Value());
  }

  testsupport::ControlService control_;
  std::string dir_;
  std::string root_;
  std::vector<std::string> env_;
};

TEST_F(MediaTest, PlanIndexListAndUpload) {
  testsupport::RunnerProcess runner(env_, kToken);
  ASSERT_TRUE(runner.healthy());

  auto video = plan(runner, "app/demo.mp4", 200);
  EXPECT_EQ(base::json::encode(video),
            R"({"caps":{"ffmpeg":true,"speech":true,"vision":false},"kind":"video",)"
            R"("missing":["frame descriptions are off — nothing was sent to a model"],)"
            R"("plan":{"steps":["probe"],"paid":null,"frames":0}})");
  auto audio = plan(runner, root_ + "/app/voice.wav", 200);
  EXPECT_TRUE(audio["missing"].is_null());
  EXPECT_EQ(audio["plan"]["steps"], (base::json::Value{"transcribe"}));
  for (const char* out : {"../etc/passwd", "app/escape/keys.mp4", "/etc/passwd"}) {
    EXPECT_EQ(plan(runner, out, 400)["error"], "bad_path") << out;
  }

  EXPECT_TRUE(runner.json("GET", "/media", nullptr, 200)["media"].is_null());
  auto indexed = runner.json("POST", "/media/index", {{"path", "app/demo.mp4"}}, 200)["index"];
  EXPECT_EQ(indexed["meta"]["width"], 160);
  EXPECT_EQ(indexed["transcript"][0]["text"], "Hello from the clip.");
  EXPECT_EQ(runner.json("POST", "/media/index", {{"path", "app/escape/keys.mp4"}}, 400)["error"],
            "bad_path");
  auto listed = runner.json("GET", "/media", nullptr, 200)["media"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], indexed["id"]);
  EXPECT_TRUE(
      base::fs::stat(root_ + "/.vemora/media/" + indexed["id"].get<std::string>() + ".json"));

  control_.answerNext("POST", "/api/recordings",
                      {201, R"({"id":"rec-9","url":"https://videos.example/rec-9"})"});
  auto up = runner.json("POST", "/recordings/upload",
                        {{"path", "app/take.webm"}, {"project", "demo"}, {"run", "r 1"}}, 200);
  EXPECT_EQ(up["url"], "https://videos.example/rec-9");
  EXPECT_FALSE(base::fs::stat(root_ + "/app/take.webm"));
  auto calls = control_.callsTo("/api/recordings");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query, "case=&env=&project=demo&run=r+1");
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Bearer svc-token");
  EXPECT_EQ(runner.json("POST", "/recordings/upload",
                        {{"path", "app/escape/keys.mp4"}, {"project", "demo"}}, 400)["error"],
            "bad_path");
}

TEST_F(MediaTest, WithoutTheToolsThePlanSaysWhatIsMissing) {
  env_[0] = "PATH=/nonexistent";
  testsupport::RunnerProcess runner(env_, kToken);
  ASSERT_TRUE(runner.healthy());
  auto video = plan(runner, "app/demo.mp4", 200);
  EXPECT_EQ(video["caps"]["ffmpeg"], false);
  EXPECT_EQ(video["caps"]["speech"], false);
  EXPECT_EQ(video["missing"],
            (base::json::Value{"ffmpeg is not installed — video cannot be opened at all",
                               "frame descriptions are off — nothing was sent to a model"}));
  EXPECT_TRUE(video["plan"]["steps"].is_null());
}

}  // namespace
