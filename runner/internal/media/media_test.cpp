#include "runner/internal/media/media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/support/tempdir.h"

namespace runner::media {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

TEST(KindOf, TableAndCase) {
  struct {
    const char* path;
    const char* kind;
  } cases[] = {
      {"movie.MKV", "video"},      {"/a/b/Clip.Mp4", "video"},  {"talk.webm", "video"},
      {"photo.HEIC", "image"},     {"x.jpeg", "image"},         {"voice.Opus", "audio"},
      {"song.mp3", "audio"},       {"data.bin", "unknown"},     {"README", "unknown"},
      {"notes.tar.gz", "unknown"}, {"dir.mp4/file", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.path), c.kind) << c.path;
  EXPECT_EQ(kKinds.size(), 20u);
}

TEST(IDFor, StableSixteenHexDigits) {
  std::string id = IDFor("/w/a.mp4", 10, 1700000000);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, IDFor("/w/a.mp4", 10, 1700000000));
  // Index files are named by it from run to run: `printf '/w/a.mp4|10|1700000000' | sha256sum`.
  EXPECT_EQ(id, "5335c2312976d969");
  EXPECT_NE(id, IDFor("/w/a.mp4", 11, 1700000000));
  EXPECT_NE(id, IDFor("/w/a.mp4", 10, 1700000001));
}

TEST(FrameCount, Slices) {
  EXPECT_EQ(FrameCount(0s), 1);
  EXPECT_EQ(FrameCount(-5s), 1);
  EXPECT_EQ(FrameCount(9900ms), 1);
  EXPECT_EQ(FrameCount(10s), 2);
  EXPECT_EQ(FrameCount(229s), 23);
  EXPECT_EQ(FrameCount(230s), 24);
  EXPECT_EQ(FrameCount(2h), 24);
}

TEST(FrameTimes, MiddlesOfEqualSlices) {
  EXPECT_EQ(FrameTimes(10s, 2), (std::vector<std::chrono::nanoseconds>{2500ms, 7500ms}));
  EXPECT_EQ(FrameTimes(0s, 5), (std::vector<std::chrono::nanoseconds>{0s}));
  EXPECT_EQ(FrameTimes(30s, 1), (std::vector<std::chrono::nanoseconds>{0s}));
  EXPECT_TRUE(FrameTimes(30s, 0).empty());
  EXPECT_TRUE(FrameTimes(30s, -1).empty());
}

Meta metaOf(const char* kind, bool audio = false, std::chrono::nanoseconds d = 0s) {
  Meta m;
  m.kind = kind;
  m.hasAudio = audio;
  m.durationNs = d.count();
  return m;
}

const std::string kNoFFmpeg = "ffmpeg is not installed — video cannot be opened at all";
const std::string kNoSpeech = "no local speech model — speech was not transcribed";
const std::string kNoVision = "frame descriptions are off — nothing was sent to a model";

TEST(PlanFor, CasesWithTheirMissingTexts) {
  struct Case {
    const char* name;
    Capabilities caps;
    Meta meta;
    std::vector<Step> steps;
    std::vector<Step> paid;
    int frames;
    std::vector<std::string> missing;
  } cases[] = {
      {"video without ffmpeg",
       {false, true, false},
       metaOf("video", false),
       {},
       {},
       0,
       {kNoFFmpeg, kNoVision}},
      {"video with sound, no describer",
       {true, true, false},
       metaOf("video", true, 2h),
       {"probe", "transcribe"},
       {},
       0,
       {kNoVision}},
      {"video with sound, no recogniser",
       {true, false, false},
       metaOf("video", true),
       {"probe"},
       {},
       0,
       {kNoSpeech, kNoVision}},
      {"video with vision",
       {true, true, true},
       metaOf("video", true, 10s),
       {"probe", "transcribe", "frames", "describe", "summarize"},
       {"describe", "summarize"},
       2,
       {}},
      {"audio without speech", {true, false, false}, metaOf("audio"), {}, {}, 0, {kNoSpeech}},
      {"audio with speech", {true, true, false}, metaOf("audio"), {"transcribe"}, {}, 0, {}},
      {"audio with speech and vision",
       {true, true, true},
       metaOf("audio"),
       {"transcribe", "summarize"},
       {"summarize"},
       0,
       {}},
      {"audio with vision only", {true, false, true}, metaOf("audio"), {}, {}, 0, {kNoSpeech}},
      {"unknown file", {true, true, false}, metaOf("unknown"), {}, {}, 0, {kNoVision}},
      {"image", {true, true, false}, metaOf("image"), {}, {}, 0, {kNoVision}},
      {"image with vision",
       {false, false, true},
       metaOf("image"),
       {"describe"},
       {"describe"},
       1,
       {}},
  };
  for (const auto& c : cases) {
    Plan p = PlanFor(c.caps, c.meta);
    EXPECT_EQ(p.steps, c.steps) << c.name;
    EXPECT_EQ(p.paid, c.paid) << c.name;
    EXPECT_EQ(p.frames, c.frames) << c.name;
    EXPECT_EQ(MissingFor(c.caps, c.meta), c.missing) << c.name;
  }
}

TEST(PlanJSON, EmptyListsAreNull) {
  EXPECT_EQ(base::json::encode(toJSON(Plan{})), R"({"steps":null,"paid":null,"frames":0})");
  Plan p{{"probe"}, {}, 0};
  EXPECT_EQ(base::json::encode(toJSON(p)), R"({"steps":["probe"],"paid":null,"frames":0})");
}

Segment seg(std::chrono::nanoseconds at, std::chrono::nanoseconds to, std::string text,
            std::string speaker = "") {
  return Segment{at.count(), to.count(), std::move(text), "proven", std::move(speaker)};
}

TEST(Compact, JoinsWithinTheGap) {
  auto out = Compact({seg(5s, 8s, " world "), seg(0s, 2s, "hello")}, 30s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].atNs, 0);
  EXPECT_EQ(out[0].toNs, std::chrono::nanoseconds(8s).count());
  EXPECT_EQ(out[0].text, "hello world");

  out = Compact({seg(0s, 2s, "a"), seg(10s, 31s, "b"), seg(32s, 33s, "c")}, 30s);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "a");
  EXPECT_EQ(out[1].text, "b c");
  EXPECT_EQ(out[1].atNs, std::chrono::nanoseconds(10s).count());

  out = Compact(
      {seg(0s, 1s, "  "), seg(1s, 2s, ""), seg(40s, 41s, "x", "ann"), seg(41s, 42s, "y", "bob")},
      30s);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].speaker, "ann");
  EXPECT_EQ(out[1].text, "y");
  EXPECT_TRUE(Compact({}, 30s).empty());
}

TEST(Stamp, ClockReadings) {
  EXPECT_EQ(Stamp(-3s), "0:00");
  EXPECT_EQ(Stamp(5s), "0:05");
  EXPECT_EQ(Stamp(65s), "1:05");
  EXPECT_EQ(Stamp(3600s), "1:00:00");
  EXPECT_EQ(Stamp(3725s), "1:02:05");
}

TEST(Text, SpeechAndDescribedFramesOnly) {
  Index x;
  x.meta.path = "/w/talk.mp4";
  x.meta.kind = "video";
  x.meta.durationNs = std::chrono::nanoseconds(65s).count();
  x.transcript = {seg(3s, 5s, "Welcome to the talk.")};
  EXPECT_EQ(x.Text(),
            "talk.mp4 (video, 1:05)\n\nSpeech (proven — recognised from the file):\n"
            "[0:03] Welcome to the talk.\n");

  x.transcript.clear();
  x.meta.durationNs = 0;
  x.summary = "A demo.";
  x.frames = {Segment{0, 0, "/f/000.jpg", "proven", ""},
              Segment{std::chrono::nanoseconds(70s).count(), 0, "a terminal", "described", ""}};
  EXPECT_EQ(x.Text(),
            "talk.mp4 (video)\n\nSummary (described by a model, not proven):\nA demo.\n"
            "\nOn screen (described by a model):\n[1:10] a terminal\n");
}

TEST(Load, NewestFirstSkippingBadRecords) {
  TempDir dir;
  EXPECT_TRUE(Load(dir / "absent")->empty());
  ASSERT_TRUE(base::fs::writeFileAtomic(dir / "a.json",
                                        R"({"id":"a","meta":{"path":"p"},"indexed_at":5})", 0644));
  ASSERT_TRUE(base::fs::writeFileAtomic(dir / "b.json", R"({"id":"b","indexed_at":9})", 0644));
  ASSERT_TRUE(base::fs::writeFileAtomic(dir / "c.json", R"({"id":"","indexed_at":7})", 0644));
  ASSERT_TRUE(base::fs::writeFileAtomic(dir / "d.json", "not json", 0644));
  ASSERT_TRUE(base::fs::writeFileAtomic(dir / "e.JSON", R"({"id":"e"})", 0644));
  ASSERT_TRUE(base::fs::makeDirAll(dir / "frames.json"));
  auto got = Load(dir.path());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "b");
  EXPECT_EQ((*got)[1].id, "a");
  EXPECT_EQ((*got)[1].meta.path, "p");
}

// ---- the indexer over stand-ins ----

struct FakeProber : Prober {
  Meta meta;
  bool fails = false;
  bool Ready() const override { return true; }
  base::Result<Meta> Probe(const base::Context&, const std::string&) const override {
    if (fails) return base::fail(base::Error("probe broke"));
    return meta;
  }
};

struct FakeTranscriber : Transcriber {
  std::vector<Segment> segments;
  bool fails = false;
  bool Ready() const override { return true; }
  base::Result<std::vector<Segment>> Transcribe(const base::Context&,
                                                const std::string&) const override {
    if (fails) return base::fail(base::Error("no words"));
    return segments;
  }
};

// Writes a picture for each time but the skipped positions.
struct FakeFramer : Framer {
  std::vector<size_t> skip;
  bool Ready() const override { return true; }
  base::Result<std::vector<std::string>> Frames(const base::Context&, const std::string&,
                                                const std::vector<std::chrono::nanoseconds>& times,
                                                const std::string& dir) const override {
    std::vector<std::string> out;
    for (size_t i = 0; i < times.size(); ++i) {
      if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
      std::string p = base::fs::join(dir, fmt::format("{:03}.jpg", i));
      if (!base::fs::writeFileAtomic(p, "jpg", 0644)) return base::fail(base::Error("write"));
      out.push_back(p);
    }
    return out;
  }
};

struct FakeDescriber : Describer {
  bool Ready() const override { return true; }
  base::Result<std::string> Describe(const base::Context&,
                                     const std::string& picture) const override {
    return "seen " + base::fs::baseName(picture);
  }
  base::Result<std::string> Summarize(const base::Context&, const std::vector<Segment>&,
                                      const std::vector<Segment>&) const override {
    return base::fail(base::Error("too tired"));
  }
};

TEST(Indexer, VideoWithFakesSavesItsRecord) {
  TempDir dir;
  std::string file = dir / "talk.MP4";
  ASSERT_TRUE(base::fs::writeFileAtomic(file, "0123456789", 0644));
  auto prober = std::make_shared<FakeProber>();
  prober->meta.size = 0;  // keeps the stat size
  prober->meta.durationNs = std::chrono::nanoseconds(30s).count();
  prober->meta.hasAudio = true;
  prober->meta.width = 640;
  prober->meta.height = 360;
  prober->meta.path = "ignored";
  auto transcriber = std::make_shared<FakeTranscriber>();
  transcriber->segments = {seg(0s, 1s, "one"), seg(2s, 3s, "[music]two"), seg(1s, 2s, "x")};
  auto framer = std::make_shared<FakeFramer>();
  framer->skip = {1};
  Indexer ix;
  ix.prober = prober;
  ix.transcriber = transcriber;
  ix.framer = framer;
  ix.describer = std::make_shared<FakeDescriber>();
  ix.Dir = dir / "media";
  ix.Now = [] { return std::chrono::system_clock::time_point(1234s); };

  auto [record, saved] = ix.Index(base::Context::background(), file);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->meta.path, file);
  EXPECT_EQ(record->meta.kind, "video");
  EXPECT_EQ(record->meta.size, 10);
  EXPECT_EQ(record->meta.width, 640);
  EXPECT_EQ(record->indexedAt, 1234);
  EXPECT_EQ(record->id, IDFor(file, 10, record->meta.modTime));
  ASSERT_EQ(record->transcript.size(), 1u);
  EXPECT_EQ(record->transcript[0].text, "one x [music]two");
  // Four slices of 30 s; the second picture was not written, so the third keeps its own time.
  ASSERT_EQ(record->frames.size(), 3u);
  EXPECT_EQ(record->frames[0].atNs, std::chrono::nanoseconds(3750ms).count());
  EXPECT_EQ(record->frames[1].atNs, std::chrono::nanoseconds(18750ms).count());
  EXPECT_EQ(record->frames[1].text, "seen 002.jpg");
  EXPECT_EQ(record->frames[1].from, "described");
  EXPECT_EQ(record->missing, (std::vector<std::string>{"summary failed: too tired"}));
  EXPECT_TRUE(base::fs::stat(dir / ("media/frames/" + record->id + "/000.jpg")));

  auto loaded = Load(ix.Dir);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(base::json::encode(toJSON((*loaded)[0])), base::json::encode(toJSON(*record)));
  auto text = base::fs::readFile(ix.Dir + "/" + record->id + ".json");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"id\": "));
  EXPECT_TRUE(text->ends_with("}\n"));
}

TEST(Indexer, FailuresBecomeMissingTexts) {
  TempDir dir;
  std::string file = dir / "a.mp4";
  ASSERT_TRUE(base::fs::writeFileAtomic(file, "abc", 0644));
  auto prober = std::make_shared<FakeProber>();
  prober->meta.hasAudio = true;
  auto transcriber = std::make_shared<FakeTranscriber>();
  transcriber->fails = true;
  Indexer ix;
  ix.prober = prober;
  ix.transcriber = transcriber;
  ix.framer = std::make_shared<FakeFramer>();
  auto [record, saved] = ix.Index(base::Context::background(), file);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->missing,
            (std::vector<std::string>{kNoVision, "speech recognition failed: no words"}));

  // A failed probe keeps the stat facts and says nothing.
  prober->fails = true;
  auto [again, ok] = ix.Index(base::Context::background(), file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->meta.size, 3);
  EXPECT_FALSE(again->meta.hasAudio);
  EXPECT_EQ(again->missing, (std::vector<std::string>{kNoVision}));
}

TEST(Indexer, EmptyDirWritesNothingAndMissingFileFails) {
  TempDir dir;
  std::string file = dir / "song.wav";
  ASSERT_TRUE(base::fs::writeFileAtomic(file, "abc", 0644));
  auto transcriber = std::make_shared<FakeTranscriber>();
  transcriber->segments = {seg(0s, 1s, "la la")};
  Indexer ix;
  ix.transcriber = transcriber;
  auto [record, saved] = ix.Index(base::Context::background(), file);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->transcript.size(), 1u);
  EXPECT_TRUE(record->missing.empty());
  auto entries = base::fs::readDir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);

  auto [none, err] = ix.Index(base::Context::background(), dir / "gone.mp4");
  EXPECT_FALSE(none);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is(base::kNotExist));

  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  auto [fifo, notFile] = ix.Index(base::Context::background(), dir / "pipe.wav");
  EXPECT_FALSE(fifo);
  ASSERT_FALSE(notFile);
  EXPECT_EQ(notFile.error().message(), base::quote(dir / "pipe.wav") + " is not a regular file");
}

}  // namespace
}  // namespace runner::media
