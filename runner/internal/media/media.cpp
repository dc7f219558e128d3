#include "runner/internal/media/media.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "runner/internal/media/internal.h"

namespace runner::media {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const std::vector<KindRow> kKinds = {
    {".mp4", kVideo},  {".mov", kVideo},  {".mkv", kVideo},  {".webm", kVideo}, {".avi", kVideo},
    {".m4v", kVideo},  {".mp3", kAudio},  {".m4a", kAudio},  {".wav", kAudio},  {".aac", kAudio},
    {".ogg", kAudio},  {".flac", kAudio}, {".opus", kAudio}, {".png", kImage},  {".jpg", kImage},
    {".jpeg", kImage}, {".gif", kImage},  {".webp", kImage}, {".heic", kImage}, {".bmp", kImage},
};

namespace {

constexpr std::string_view kNoFFmpeg = "ffmpeg is not installed — video cannot be opened at all";
constexpr std::string_view kNoSpeech = "no local speech model — speech was not transcribed";
constexpr std::string_view kNoVision = "frame descriptions are off — nothing was sent to a model";
constexpr int kMaxFrames = 24;
constexpr auto kSpeechGap = 30s;

base::json::Value stepList(const std::vector<Step>& steps) {
  if (steps.empty()) return nullptr;
  return base::json::Value(steps);
}

base::json::Value segmentList(const std::vector<Segment>& segments) {
  base::json::Value out = base::json::Value::array();
  for (const auto& s : segments) out.push_back(toJSON(s));
  return out;
}

Segment segmentFrom(base::json::Reader& r) {
  Segment s;
  s.atNs = r.i64("at_ns");
  s.toNs = r.i64("to_ns");
  s.text = r.str("text");
  s.from = r.str("from");
  s.speaker = r.str("speaker");
  return s;
}

// The position a frame picture was taken for, from its "%03d.jpg" name.
std::optional<size_t> framePosition(const std::string& picture) {
  std::string name = base::fs::baseName(picture);
  if (name.size() < 5 || !name.ends_with(".jpg")) return std::nullopt;
  std::string_view digits(name.data(), name.size() - 4);
  size_t n = 0;
  for (char c : digits) {
    if (!base::isDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

}  // namespace

base::json::Value toJSON(const Meta& m) {
  base::json::Value v = base::json::Value::object();
  v["path"] = m.path;
  v["kind"] = m.kind;
  v["size"] = m.size;
  v["duration_ns"] = m.durationNs;
  v["has_audio"] = m.hasAudio;
  if (m.width != 0) v["width"] = m.width;
  if (m.height != 0) v["height"] = m.height;
  if (m.modTime != 0) v["mod_time"] = m.modTime;
  return v;
}

base::json::Value toJSON(const Segment& s) {
  base::json::Value v = base::json::Value::object();
  v["at_ns"] = s.atNs;
  v["to_ns"] = s.toNs;
  v["text"] = s.text;
  v["from"] = s.from;
  if (!s.speaker.empty()) v["speaker"] = s.speaker;
  return v;
}

base::json::Value toJSON(const Index& x) {
  base::json::Value v = base::json::Value::object();
  v["id"] = x.id;
  v["meta"] = toJSON(x.meta);
  if (!x.transcript.empty()) v["transcript"] = segmentList(x.transcript);
  if (!x.frames.empty()) v["frames"] = segmentList(x.frames);
  if (!x.summary.empty()) v["summary"] = x.summary;
  v["indexed_at"] = x.indexedAt;
  if (!x.missing.empty()) v["missing"] = x.missing;
  return v;
}

base::json::Value toJSON(const Plan& p) {
  base::json::Value v = base::json::Value::object();
  v["steps"] = stepList(p.steps);
  v["paid"] = stepList(p.paid);
  v["frames"] = p.frames;
  return v;
}

base::Result<Index> indexFromJSON(const base::json::Value& v) {
  base::json::Reader r(v);
  Index x;
  x.id = r.str("id");
  {
    base::json::Reader m = r.object("meta");
    x.meta.path = m.str("path");
    x.meta.kind = m.str("kind");
    x.meta.size = m.i64("size");
    x.meta.durationNs = m.i64("duration_ns");
    x.meta.hasAudio = m.boolean("has_audio");
    x.meta.width = m.get<int>("width");
    x.meta.height = m.get<int>("height");
    x.meta.modTime = m.i64("mod_time");
  }
  r.each("transcript", [&](base::json::Reader& s) { x.transcript.push_back(segmentFrom(s)); });
  r.each("frames", [&](base::json::Reader& s) { x.frames.push_back(segmentFrom(s)); });
  x.summary = r.str("summary");
  x.indexedAt = r.i64("indexed_at");
  x.missing = r.strList("missing");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return x;
}

Kind KindOf(std::string_view path) {
  std::string ext = base::lowerASCII(base::fs::ext(path));
  if (ext.empty()) return std::string(kUnknown);
  for (const auto& row : kKinds) {
    if (row.ext == ext) return std::string(row.kind);
  }
  return std::string(kUnknown);
}

std::string IDFor(std::string_view path, int64_t size, int64_t modTime) {
  std::string text = fmt::format("{}|{}|{}", path, size, modTime);
  return base::hexEncode(base::sha256(text).substr(0, 8));
}

int FrameCount(nanoseconds duration) {
  if (duration <= 0ns) return 1;
  int64_t n = duration / 10s + 1;
  return static_cast<int>(std::min<int64_t>(n, kMaxFrames));
}

std::vector<nanoseconds> FrameTimes(nanoseconds duration, int count) {
  if (count <= 0) return {};
  if (count == 1 || duration <= 0ns) return {0ns};
  nanoseconds step = duration / count;
  std::vector<nanoseconds> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(step * i + step / 2);
  return out;
}

Plan PlanFor(const Capabilities& caps, const Meta& meta) {
  Plan p;
  if (meta.kind == kAudio) {
    if (caps.Whisper) p.steps.push_back("transcribe");
  } else if (meta.kind == kImage) {
    if (caps.Vision) {
      p.steps.push_back("describe");
      p.paid.push_back("describe");
      p.frames = 1;
    }
    return p;
  } else if (meta.kind == kVideo) {
    if (!caps.FFmpeg) return p;
    p.steps.push_back("probe");
    if (caps.Whisper && meta.hasAudio) p.steps.push_back("transcribe");
    if (caps.Vision) {
      p.steps.push_back("frames");
      p.steps.push_back("describe");
      p.paid.push_back("describe");
      p.frames = FrameCount(nanoseconds(meta.durationNs));
    }
  } else {
    return p;
  }
  if (caps.Vision && !p.steps.empty()) {
    p.steps.push_back("summarize");
    p.paid.push_back("summarize");
  }
  return p;
}

std::vector<std::string> MissingFor(const Capabilities& caps, const Meta& meta) {
  std::vector<std::string> out;
  if (meta.kind == kVideo && !caps.FFmpeg) out.emplace_back(kNoFFmpeg);
  if ((meta.kind == kAudio || (meta.kind == kVideo && meta.hasAudio)) && !caps.Whisper) {
    out.emplace_back(kNoSpeech);
  }
  if (!caps.Vision && meta.kind != kAudio) out.emplace_back(kNoVision);
  return out;
}

Capabilities Indexer::Caps() const {
  Capabilities c;
  c.FFmpeg = prober && prober->Ready() && framer && framer->Ready();
  c.Whisper = transcriber && transcriber->Ready();
  c.Vision = describer && describer->Ready();
  return c;
}

std::chrono::system_clock::time_point Indexer::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

base::Result<std::string> Indexer::frameDir(const std::string& id) const {
  if (Dir.empty()) {
    std::string dir = tempDir("fh-frames-");
    if (dir.empty()) return base::fail(base::sysError("mkdtemp fh-frames-", errno));
    return dir;
  }
  std::string dir = base::fs::join(Dir, "frames", id);
  if (auto s = base::fs::makeDirAll(dir, 0755); !s) return base::fail(s.error());
  return dir;
}

base::Status Indexer::Save(const media::Index& record) const {
  if (Dir.empty()) return {};
  if (auto s = base::fs::makeDirAll(Dir, 0755); !s) return s;
  // Through a temporary file and a rename, so a reader never meets half a record.
  return base::fs::writeFileAtomic(base::fs::join(Dir, record.id + ".json"),
                                   base::json::encodeIndent(toJSON(record)) + "\n", 0644);
}

std::pair<std::optional<media::Index>, base::Status> Indexer::Index(const base::Context& ctx,
                                                                    const std::string& path) const {
  auto info = base::fs::stat(path);
  if (!info) return {std::nullopt, base::fail(info.error())};
  // A FIFO or a device would hold the tools until the caller gives up; a folder is no media.
  if (!info->isFile()) {
    return {std::nullopt, base::fail(base::errorf("{} is not a regular file", base::quote(path)))};
  }
  Meta meta;
  meta.path = path;
  meta.kind = KindOf(path);
  meta.size = info->size;
  meta.modTime =
      std::chrono::duration_cast<std::chrono::seconds>(info->mtime.time_since_epoch()).count();
  Capabilities caps = Caps();
  if (caps.FFmpeg && meta.kind != kImage) {
    // A failed probe leaves the stat facts and is not reported.
    if (auto probed = prober->Probe(ctx, path)) {
      Meta m = *probed;
      m.path = meta.path;
      m.kind = meta.kind;
      m.modTime = meta.modTime;
      if (m.size == 0) m.size = meta.size;
      meta = std::move(m);
    }
  }
  media::Index x;
  x.id = IDFor(path, meta.size, meta.modTime);
  x.meta = meta;
  x.indexedAt = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  x.missing = MissingFor(caps, meta);
  Plan plan = PlanFor(caps, meta);
  for (const Step& step : plan.steps) {
    if (step == "frames") {
      auto dir = frameDir(x.id);
      if (!dir) {
        x.missing.push_back("no place for frames: " + dir.error().message());
        continue;
      }
      std::vector<nanoseconds> times = FrameTimes(nanoseconds(meta.durationNs), plan.frames);
      auto pictures = framer->Frames(ctx, path, times, *dir);
      if (!pictures) {
        x.missing.push_back("frame extraction failed: " + pictures.error().message());
        continue;
      }
      for (size_t i = 0; i < pictures->size(); ++i) {
        // A picture keeps the time of its own position, so a skipped time shifts no later one.
        size_t pos = framePosition((*pictures)[i]).value_or(i);
        int64_t at = pos < times.size() ? times[pos].count() : 0;
        x.frames.push_back(Segment{at, at, (*pictures)[i], std::string(kProven), ""});
      }
    } else if (step == "describe") {
      for (auto& frame : x.frames) {
        auto text = describer->Describe(ctx, frame.text);
        if (!text) {
          x.missing.push_back("frame description failed: " + text.error().message());
          break;
        }
        frame.text = *text;
        frame.from = std::string(kDescribed);
      }
    } else if (step == "summarize") {
      auto summary = describer->Summarize(ctx, x.transcript, x.frames);
      if (!summary) {
        x.missing.push_back("summary failed: " + summary.error().message());
      } else {
        x.summary = *summary;
      }
    } else if (step == "transcribe") {
      auto segments = transcriber->Transcribe(ctx, path);
      if (!segments) {
        x.missing.push_back("speech recognition failed: " + segments.error().message());
      } else {
        x.transcript = Compact(*segments, kSpeechGap);
      }
    }
  }
  base::Status saved = Save(x);
  return {std::move(x), std::move(saved)};
}

base::Result<std::vector<Index>> Load(const std::string& dir) {
  auto entries = base::fs::readDir(dir);
  if (!entries) {
    if (entries.error().is(base::kNotExist)) return std::vector<Index>{};
    return base::fail(entries.error());
  }
  std::vector<Index> out;
  for (const auto& e : *entries) {
    if (e.type == base::fs::Type::kDir || !e.name.ends_with(".json")) continue;
    auto v = base::json::readFile(base::fs::join(dir, e.name));
    if (!v) continue;
    auto x = indexFromJSON(*v);
    if (!x || x->id.empty()) continue;
    out.push_back(std::move(*x));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Index& a, const Index& b) { return a.indexedAt > b.indexedAt; });
  return out;
}

std::string Index::Text() const {
  std::string out = fmt::format("{} ({}", base::fs::baseName(meta.path), meta.kind);
  if (meta.durationNs > 0) out += ", " + Stamp(nanoseconds(meta.durationNs));
  out += ")\n";
  if (!summary.empty()) {
    out += fmt::format("\nSummary (described by a model, not proven):\n{}\n", summary);
  }
  if (!transcript.empty()) {
    out += "\nSpeech (proven — recognised from the file):\n";
    for (const auto& s : transcript) {
      out += fmt::format("[{}] {}\n", Stamp(nanoseconds(s.atNs)), s.text);
    }
  }
  if (!frames.empty()) {
    out += "\nOn screen (described by a model):\n";
    for (const auto& f : frames) {
      if (f.from != kDescribed) continue;
      out += fmt::format("[{}] {}\n", Stamp(nanoseconds(f.atNs)), f.text);
    }
  }
  return out;
}

std::vector<Segment> Compact(const std::vector<Segment>& segments, nanoseconds gap) {
  if (segments.empty()) return {};
  std::vector<Segment> sorted = segments;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Segment& a, const Segment& b) { return a.atNs < b.atNs; });
  std::vector<Segment> out;
  Segment group = sorted[0];
  std::string text = base::trim(group.text);
  auto close = [&] {
    group.text = base::trim(text);
    if (!group.text.empty()) out.push_back(group);
  };
  for (size_t i = 1; i < sorted.size(); ++i) {
    const Segment& s = sorted[i];
    if (s.speaker == group.speaker && s.toNs - group.atNs <= gap.count()) {
      std::string t = base::trim(s.text);
      if (!t.empty()) {
        if (!text.empty()) text += " ";
        text += t;
      }
      group.toNs = s.toNs;
      continue;
    }
    close();
    group = s;
    text = base::trim(s.text);
  }
  close();
  return out;
}

std::string Stamp(nanoseconds d) {
  if (d < 0ns) d = 0ns;
  int64_t secs = d / 1s;
  int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

}  // namespace runner::media
