#include "runner/internal/httpapi/media_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "runner/internal/media/tools.h"
#include "tests/support/fake_tools.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::httpapi {
namespace {

using base::http::Request;
using base::http::ResponseRecorder;
using testsupport::TempDir;

void makeClip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::proc::Command cmd;
  cmd.argv = argv;
  cmd.stderrMode = base::proc::Output::kCapture;
  auto out = base::proc::run(base::Context::background(), cmd);
  ASSERT_TRUE(out.ok()) << out.stderrText;
}

class MediaHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::makeDirAll(root_ + "/proj"));
    ASSERT_TRUE(base::fs::makeDirAll(outside_.path() + "/secret"));
    ASSERT_TRUE(base::fs::writeFileAtomic(outside_ / "secret/key.mp4", "private", 0600));
    ASSERT_TRUE(base::fs::makeDirAll(outside_ / "other"));
    ASSERT_TRUE(base::fs::writeFileAtomic(outside_ / "other/talk.mp4", "linked in", 0644));
    // A link in a cloned repository that leads out, and a workspace opened from elsewhere.
    ASSERT_TRUE(base::fs::symlink(outside_ / "secret", root_ + "/proj/escape"));
    ASSERT_TRUE(base::fs::symlink(outside_ / "other", root_ + "/linked"));
  }

  // An indexer over the real tools when they are there, and the fake recogniser.
  std::shared_ptr<media::Indexer> indexer() {
    std::string bin = dir_ / "bin";
    EXPECT_TRUE(base::fs::makeDirAll(bin));
    (void)base::fs::symlink(testsupport::fakeTool("whisper-cli"), bin + "/whisper-cli");
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      if (auto p = testsupport::findTool(tool)) (void)base::fs::symlink(*p, bin + "/" + tool);
    }
    EXPECT_TRUE(base::fs::writeFileAtomic(dir_ / "ggml-test.bin", "model", 0644));
    testsupport::ScopedEnv env;
    env.set("PATH", bin);
    auto ix = std::make_shared<media::Indexer>();
    auto ff = std::make_shared<media::FFmpeg>(media::NewFFmpeg());
    ix->prober = ff;
    ix->framer = ff;
    ix->transcriber = std::make_shared<media::Whisper>(media::NewWhisper({dir_ / "ggml-test.bin"}));
    ix->Dir = mediaDir_;
    return ix;
  }

  ResponseRecorder call(MediaHttp& h, void (MediaHttp::*fn)(W&, R&), std::string method,
                        std::string target, std::string body = "") {
    Request r(std::move(method), target, {}, std::move(body));
    ResponseRecorder w;
    (h.*fn)(w, r);
    return w;
  }
  base::json::Value plan(MediaHttp& h, const std::string& path, int want) {
    auto w = call(h, &MediaHttp::handleMediaPlan, "GET",
                  "/media/plan?path=" + base::http::queryEscape(path));
    EXPECT_EQ(w.code(), want) << path << ": " << w.body();
    return base::json::parse(w.body()).value_or(base::json::Value());
  }

  TempDir dir_;
  TempDir outside_;
  std::string root_ = dir_ / "root";
  std::string mediaDir_ = root_ + "/.vemora/media";
  std::shared_ptr<workspace::Manager> m_ = std::make_shared<workspace::Manager>(root_);
  busyMeter jobs_;
};

TEST_F(MediaHttpTest, WithoutAnIndexerEveryRouteSaysSo) {
  MediaHttp h(m_, nullptr, mediaDir_, jobs_);
  const std::string want =
      R"({"error":"media_disabled","message":"media indexing is not wired on this runner"})"
      "\n";
  for (auto fn :
       {&MediaHttp::handleMediaPlan, &MediaHttp::handleMediaIndex, &MediaHttp::handleMediaList}) {
    auto w = call(h, fn, "GET", "/media/plan?path=../x", "{");
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(w.body(), want);
  }
}

TEST_F(MediaHttpTest, PlansOfAVideoAndAnAudioFile) {
  VEMORA_NEED_TOOL(testsupport::findTool("ffmpeg"), "ffmpeg");
  VEMORA_NEED_TOOL(testsupport::findTool("ffprobe"), "ffprobe");
  makeClip({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=2", "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
            root_ + "/proj/talk.mp4"});
  makeClip({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", root_ + "/proj/voice.wav"});
  MediaHttp h(m_, indexer(), mediaDir_, jobs_);

  auto w = call(h, &MediaHttp::handleMediaPlan, "GET", "/media/plan?path=proj/talk.mp4");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), R"({"caps":{"ffmpeg":true,"speech":true,"vision":false},"kind":"video",)"
                      R"("missing":["frame descriptions are off — nothing was sent to a model"],)"
                      R"("plan":{"steps":["probe"],"paid":null,"frames":0}})"
                      "\n");
  auto audio = plan(h, root_ + "/proj/voice.wav", 200);
  EXPECT_EQ(audio["kind"], "audio");
  EXPECT_TRUE(audio["missing"].is_null());
  EXPECT_EQ(base::json::encode(audio["plan"]),
            R"({"steps":["transcribe"],"paid":null,"frames":0})");

  // No tool ran: nothing was written.
  EXPECT_FALSE(base::fs::stat(mediaDir_));
}

TEST_F(MediaHttpTest, PathsThatLeadOutAreRefused) {
  ASSERT_TRUE(base::fs::writeFileAtomic(root_ + "/proj/song.mp3", "x", 0644));
  MediaHttp h(m_, std::make_shared<media::Indexer>(), mediaDir_, jobs_);
  for (const std::string& path :
       std::vector<std::string>{"", ".", "../x.mp4", "proj/../../x.mp4",
                                outside_ / "secret/key.mp4", "proj/escape/key.mp4"}) {
    // Named as the client gave it.
    const std::string bad =
        base::json::encode(base::json::Value{
            {"error", "bad_path"},
            {"message", "path must point inside the workspace root: " + base::quote(path)}}) +
        "\n";
    auto w = call(h, &MediaHttp::handleMediaPlan, "GET",
                  "/media/plan?path=" + base::http::queryEscape(path));
    EXPECT_EQ(w.code(), 400) << path;
    EXPECT_EQ(w.body(), bad) << path;
    w = call(h, &MediaHttp::handleMediaIndex, "POST", "/media/index",
             base::json::encode(base::json::Value{{"path", path}}));
    EXPECT_EQ(w.code(), 400) << path;
    EXPECT_EQ(w.body(), bad) << path;
  }
  EXPECT_EQ(call(h, &MediaHttp::handleMediaPlan, "GET", "/media/plan").code(), 400);

  // The root's own linked entry counts as a root, as in the workspace list.
  auto linked = plan(h, "linked/talk.mp4", 200);
  EXPECT_EQ(linked["kind"], "video");
  auto audio = plan(h, "proj/song.mp3", 200);
  EXPECT_EQ(audio["missing"],
            (base::json::Value{"no local speech model — speech was not transcribed"}));
  EXPECT_EQ(base::json::encode(audio["plan"]), R"({"steps":null,"paid":null,"frames":0})");
  auto missing = plan(h, "proj/none.mp4", 404);
  EXPECT_EQ(missing["error"], "no_file");
  EXPECT_EQ(missing["message"], "no such file in the workspace");
}

TEST_F(MediaHttpTest, IndexThenList) {
  VEMORA_NEED_TOOL(testsupport::findTool("ffmpeg"), "ffmpeg");
  VEMORA_NEED_TOOL(testsupport::findTool("ffprobe"), "ffprobe");
  makeClip({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=2", "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
            root_ + "/proj/talk.mp4"});
  MediaHttp h(m_, indexer(), mediaDir_, jobs_);

  auto empty = call(h, &MediaHttp::handleMediaList, "GET", "/media");
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.body(), "{\"media\":null}\n");

  struct Bad {
    std::string body;
    int status;
    std::string error;
  } bads[] = {
      {"not json", 400, "bad_body"},
      {R"({"path":7})", 400, "bad_body"},
      {"[1]", 400, "bad_body"},
      {R"({"other":"x"})", 400, "bad_path"},
      {R"({"path":null})", 400, "bad_path"},
      {R"({"path":"proj/none.mp4"})", 400, "no_file"},
      {R"({"path":"proj"})", 400, "no_file"},
  };
  for (const auto& b : bads) {
    auto w = call(h, &MediaHttp::handleMediaIndex, "POST", "/media/index", b.body);
    EXPECT_EQ(w.code(), b.status) << b.body << ": " << w.body();
    EXPECT_EQ(base::json::parse(w.body())->value("error", ""), b.error) << b.body;
    EXPECT_EQ(w.body().find(root_), std::string::npos)
        << "this computer's path shown: " << w.body();
  }
  auto none =
      call(h, &MediaHttp::handleMediaIndex, "POST", "/media/index", R"({"path":"proj/none.mp4"})");
  EXPECT_EQ(base::json::parse(none.body())->value("message", ""),
            R"(no such file in the workspace: "proj/none.mp4")");

  auto w = call(h, &MediaHttp::handleMediaIndex, "POST", "/media/index",
                R"({"PATH":"proj/talk.mp4","extra":1})");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = base::json::parse(w.body());
  ASSERT_TRUE(v);
  const auto& index = (*v)["index"];
  EXPECT_EQ(index["meta"]["path"], root_ + "/proj/talk.mp4");
  EXPECT_EQ(index["meta"]["width"], 160);
  EXPECT_EQ(index["meta"]["has_audio"], true);
  EXPECT_EQ(index["transcript"][0]["text"], "Hello from the clip.");
  EXPECT_EQ(jobs_.count(), 0);

  auto list = call(h, &MediaHttp::handleMediaList, "GET", "/media");
  EXPECT_EQ(list.code(), 200);
  auto lv = base::json::parse(list.body());
  ASSERT_TRUE(lv);
  ASSERT_EQ((*lv)["media"].size(), 1u);
  EXPECT_EQ((*lv)["media"][0], index);

  // A records folder that cannot be read.
  ASSERT_TRUE(base::fs::removeAll(mediaDir_));
  ASSERT_TRUE(base::fs::writeFileAtomic(mediaDir_, "not a folder", 0644));
  auto broken = call(h, &MediaHttp::handleMediaList, "GET", "/media");
  EXPECT_EQ(broken.code(), 500);
  EXPECT_EQ(base::json::parse(broken.body())->value("error", ""), "read_failed");
}

}  // namespace
}  // namespace runner::httpapi
