#include "runner/internal/media/tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "tests/support/fake_tools.h"
#include "tests/support/scoped_env.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace runner::media {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Makes a clip with ffmpeg's generated sources.
void makeClip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::proc::Command cmd;
  cmd.argv = argv;
  cmd.stderrMode = base::proc::Output::kCapture;
  auto out = base::proc::run(base::Context::background(), cmd);
  ASSERT_TRUE(out.ok()) << out.stderrText;
}

void makeVideo(const std::string& path) {
  makeClip({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=2", "-shortest", "-c:v", "mpeg4", "-c:a", "aac", path});
}

// A folder of programs for PATH: the fake recogniser and, when asked, the real ffmpeg tools.
std::string toolDir(const TempDir& dir, bool withFFmpeg) {
  std::string bin = dir / "bin";
  EXPECT_TRUE(base::fs::makeDirAll(bin));
  EXPECT_TRUE(base::fs::symlink(testsupport::fakeTool("whisper-cli"), bin + "/whisper-cli"));
  if (withFFmpeg) {
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      auto p = testsupport::findTool(tool);
      if (p) {
        EXPECT_TRUE(base::fs::symlink(*p, bin + "/" + tool));
      }
    }
  }
  return bin;
}

std::string model(const TempDir& dir) {
  std::string m = dir / "ggml-test.bin";
  EXPECT_TRUE(base::fs::writeFileAtomic(m, "dummy model", 0644));
  return m;
}

#define NEED_FFMPEG()                                                      \
  VEMORA_NEED_TOOL(testsupport::findTool("ffmpeg").has_value(), "ffmpeg"); \
  VEMORA_NEED_TOOL(testsupport::findTool("ffprobe").has_value(), "ffprobe")

TEST(ParseProbe, WidestVideoAndFormatFacts) {
  auto m = ParseProbe("video", R"({"streams":[
      {"codec_type":"video","width":640,"height":360},
      {"codec_type":"audio"},
      {"codec_type":"video","width":1920,"height":1080},
      {"codec_type":"video","width":1920,"height":1200},
      {"codec_type":"subtitle","width":4000}],
    "format":{"duration":" 12.5 ","size":"2048"}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, "video");
  EXPECT_EQ(m->width, 1920);
  EXPECT_EQ(m->height, 1080);
  EXPECT_TRUE(m->hasAudio);
  EXPECT_EQ(m->durationNs, std::chrono::nanoseconds(12500ms).count());
  EXPECT_EQ(m->size, 2048);
  EXPECT_TRUE(m->path.empty());

  m = ParseProbe("audio", R"({"format":{"duration":"N/A","size":"lots"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->durationNs, 0);
  EXPECT_EQ(m->size, 0);
  EXPECT_FALSE(m->hasAudio);

  auto bad = ParseProbe("video", "not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("ffprobe: ")) << bad.error().message();
}

TEST(ParseTranscript, DropsNoiseAndKeepsOrder) {
  auto segs = ParseTranscript(R"({"transcription":[
      {"offsets":{"from":1000,"to":2500},"text":"  Hello there. "},
      {"offsets":{"from":2500,"to":3000},"text":"[MUSIC]"},
      {"offsets":{"from":3000,"to":3100},"text":" (laughs) "},
      {"offsets":{"from":3100,"to":3200},"text":"*cough*"},
      {"offsets":{"from":3200,"to":3300},"text":"a"},
      {"offsets":{"from":3300,"to":3400},"text":"   "},
      {"offsets":{"from":500,"to":900},"text":"Back."}]})");
  ASSERT_TRUE(segs) << segs.error().message();
  ASSERT_EQ(segs->size(), 2u);
  EXPECT_EQ((*segs)[0].text, "Hello there.");
  EXPECT_EQ((*segs)[0].atNs, 1'000'000'000);
  EXPECT_EQ((*segs)[0].toNs, 2'500'000'000);
  EXPECT_EQ((*segs)[0].from, "proven");
  EXPECT_EQ((*segs)[1].text, "Back.");

  auto none = ParseTranscript(R"({"transcription":[]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = ParseTranscript("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("whisper: "));
}

TEST(IsNoise, Markers) {
  for (const char* t : {"", " ", "x", "[BLANK_AUDIO]", "(wind)", "*sigh*", " [x] "}) {
    EXPECT_TRUE(isNoise(t)) << t;
  }
  for (const char* t : {"ok", "[not closed", "é", "(a) b"}) EXPECT_FALSE(isNoise(t)) << t;
}

TEST(NewWhisper, ModelPlaces) {
  TempDir dir;
  std::string folder = dir / "models";
  ASSERT_TRUE(base::fs::makeDirAll(folder));
  for (const char* name : {"ggml-small.bin", "ggml-base.bin", "other.bin", "ggml-a.gguf"}) {
    ASSERT_TRUE(base::fs::writeFileAtomic(folder + "/" + name, "m", 0644));
  }
  std::string odd = dir / "speech.weights";
  ASSERT_TRUE(base::fs::writeFileAtomic(odd, "m", 0644));

  EXPECT_EQ(NewWhisper({"", dir / "absent", folder, odd}).Model, folder + "/ggml-base.bin");
  EXPECT_EQ(NewWhisper({odd, folder}).Model, odd);
  EXPECT_EQ(NewWhisper({dir / "absent"}).Model, "");
  EXPECT_EQ(NewWhisper({}).Lang, "auto");
}

TEST(NewWhisper, FindsTheRecogniserOnPath) {
  TempDir dir;
  ScopedEnv env;
  env.set("PATH", toolDir(dir, false));
  Whisper w = NewWhisper({model(dir)});
  EXPECT_EQ(w.Bin, dir / "bin/whisper-cli");
  EXPECT_TRUE(w.FFmpegBin.empty());
  EXPECT_TRUE(w.Ready());
  EXPECT_FALSE(NewWhisper({}).Ready());
  FFmpeg f = NewFFmpeg();
  EXPECT_FALSE(f.Ready());
  auto probe = f.Probe(base::Context::background(), dir / "x.mp4");
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "ffprobe not found");
  auto frames = f.Frames(base::Context::background(), dir / "x.mp4", {0s}, dir / "f");
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().message(), "ffmpeg not found");
}

TEST(Whisper, WavGoesStraightToTheRecogniser) {
  NEED_FFMPEG();
  TempDir dir;
  std::string wav = dir / "Voice.WAV";
  makeClip({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", wav});
  std::string args = dir / "args";
  ScopedEnv env;
  env.set("PATH", toolDir(dir, false)).set("WHISPER_FAKE_ARGS", args);
  Whisper w = NewWhisper({model(dir)});
  auto segs = w.Transcribe(base::Context::background(), wav);
  ASSERT_TRUE(segs) << segs.error().message();
  ASSERT_EQ(segs->size(), 1u);
  EXPECT_EQ((*segs)[0].text, "Hello from the clip.");
  EXPECT_EQ((*segs)[0].toNs, 1'500'000'000);

  std::vector<std::string> got = base::split(base::trim(testsupport::readText(args)), '\n');
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0], "-m");
  EXPECT_EQ(got[1], dir / "ggml-test.bin");
  EXPECT_EQ(got[2], "-f");
  EXPECT_EQ(got[3], wav);
  EXPECT_EQ(got[4], "-l");
  EXPECT_EQ(got[5], "auto");
  EXPECT_EQ(got[6], "-oj");
  EXPECT_EQ(got[7], "-of");
  EXPECT_TRUE(base::fs::baseName(got[8]).starts_with("Voice.WAV.out")) << got[8];
  EXPECT_FALSE(base::fs::isInside(dir.path(), got[8])) << got[8];
  EXPECT_EQ(got[9], "--no-prints");
  // Nothing is written beside the input.
  auto entries = base::fs::readDir(dir.path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(e.name.starts_with("Voice.WAV.")) << e.name;
}

TEST(Whisper, Mp3WithoutFFmpegOnPath) {
  TempDir dir;
  ASSERT_TRUE(base::fs::writeFileAtomic(dir / "a.mp3", "mp3", 0644));
  ScopedEnv env;
  env.set("PATH", toolDir(dir, false));
  auto segs = NewWhisper({model(dir)}).Transcribe(base::Context::background(), dir / "a.mp3");
  ASSERT_FALSE(segs);
  EXPECT_EQ(segs.error().message(), "ffmpeg is needed to extract the audio track");
  auto none = NewWhisper({}).Transcribe(base::Context::background(), dir / "a.mp3");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no local speech model");
}

TEST(Whisper, Mp3IsExtractedInAPrivateFolderThatGoes) {
  NEED_FFMPEG();
  TempDir dir;
  std::string mp3 = dir / "talk.mp3";
  makeClip({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame", mp3});
  std::string args = dir / "args";
  std::string result = dir / "result.json";
  ASSERT_TRUE(base::fs::writeFileAtomic(
      result,
      R"({"transcription":[{"offsets":{"from":0,"to":900},"text":"[Music]"},)"
      R"({"offsets":{"from":900,"to":1000},"text":"Words."}]})",
      0644));
  TempDir tmp;
  ScopedEnv env;
  env.set("PATH", toolDir(dir, true))
      .set("WHISPER_FAKE_ARGS", args)
      .set("WHISPER_FAKE_JSON", result)
      .set("TMPDIR", tmp.path());
  Whisper w = NewWhisper({model(dir)});
  ASSERT_FALSE(w.FFmpegBin.empty());
  auto segs = w.Transcribe(base::Context::background(), mp3);
  ASSERT_TRUE(segs) << segs.error().message();
  ASSERT_EQ(segs->size(), 1u);
  EXPECT_EQ((*segs)[0].text, "Words.");

  std::vector<std::string> got = base::split(base::trim(testsupport::readText(args)), '\n');
  ASSERT_EQ(got.size(), 10u);
  std::string audio = got[3], outBase = got[8];
  EXPECT_EQ(base::fs::dirName(audio), base::fs::dirName(outBase));
  EXPECT_TRUE(base::fs::baseName(audio).starts_with("fh-audio-")) << audio;
  EXPECT_TRUE(audio.ends_with(".wav"));
  EXPECT_TRUE(base::fs::isInside(tmp.path(), audio)) << audio;
  auto left = base::fs::readDir(tmp.path());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "the private folder stays behind";

  // A failing recogniser is reported with its standard error, and the folder still goes.
  env.set("WHISPER_FAKE_FAIL", "model exploded");
  auto failed = w.Transcribe(base::Context::background(), mp3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "whisper: exit status 3: model exploded");
  EXPECT_TRUE(base::fs::readDir(tmp.path())->empty());
}

TEST(FFmpeg, ProbesAGeneratedClip) {
  NEED_FFMPEG();
  TempDir dir;
  std::string clip = dir / "clip.mp4";
  makeVideo(clip);
  FFmpeg f = NewFFmpeg();
  ASSERT_TRUE(f.Ready());
  auto m = f.Probe(base::Context::background(), clip);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, "video");
  EXPECT_EQ(m->width, 160);
  EXPECT_EQ(m->height, 120);
  EXPECT_TRUE(m->hasAudio);
  EXPECT_GT(m->durationNs, 1'500'000'000);
  EXPECT_LT(m->durationNs, 2'500'000'000);
  EXPECT_EQ(m->size, base::fs::stat(clip)->size);

  ASSERT_TRUE(base::fs::writeFileAtomic(dir / "junk.mp4", "not a video", 0644));
  auto bad = f.Probe(base::Context::background(), dir / "junk.mp4");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("ffprobe: exit status ")) << bad.error().message();
}

TEST(FFmpeg, FramesKeepTheirPositionNames) {
  NEED_FFMPEG();
  TempDir dir;
  std::string clip = dir / "clip.mp4";
  makeVideo(clip);
  FFmpeg f = NewFFmpeg();
  std::string out = dir / "frames/x";
  auto pics = f.Frames(base::Context::background(), clip, {500ms, 60s, 1500ms}, out);
  ASSERT_TRUE(pics) << pics.error().message();
  EXPECT_EQ(*pics, (std::vector<std::string>{out + "/000.jpg", out + "/002.jpg"}));
  auto none = f.Frames(base::Context::background(), clip, {60s}, dir / "frames/y");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ffmpeg produced no frames");
}

TEST(Indexer, RealToolsOnAGeneratedClip) {
  NEED_FFMPEG();
  TempDir dir;
  std::string clip = dir / "talk.mp4";
  makeVideo(clip);
  ScopedEnv env;
  env.set("PATH", toolDir(dir, true));
  Indexer ix;
  auto ff = std::make_shared<FFmpeg>(NewFFmpeg());
  ix.prober = ff;
  ix.framer = ff;
  ix.transcriber = std::make_shared<Whisper>(NewWhisper({model(dir)}));
  ix.Dir = dir / "media";
  auto [record, saved] = ix.Index(base::Context::background(), clip);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->meta.width, 160);
  ASSERT_EQ(record->transcript.size(), 1u);
  EXPECT_EQ(record->missing,
            (std::vector<std::string>{"frame descriptions are off — nothing was sent to a model"}));
  EXPECT_TRUE(base::fs::stat(ix.Dir + "/" + record->id + ".json"));
}

}  // namespace
}  // namespace runner::media
