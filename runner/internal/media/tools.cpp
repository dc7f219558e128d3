#include "runner/internal/media/tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>

#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/lookpath.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/media/internal.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::media {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kProbeLimit = 20s;

std::string found(std::string_view name) {
  auto p = base::lookPath(name);
  return p ? *p : "";
}

base::proc::Outcome runTool(const base::Context& ctx, std::vector<std::string> argv,
                            bool captureStdout) {
  base::proc::Command cmd;
  cmd.argv = std::move(argv);
  cmd.env = runnerenv::Environ();
  cmd.stdoutMode = captureStdout ? base::proc::Output::kCapture : base::proc::Output::kDiscard;
  cmd.stderrMode = base::proc::Output::kCapture;
  return base::proc::run(ctx, std::move(cmd));
}

// "<what>: <run error>: <standard error>".
base::Error runError(std::string_view what, const base::proc::Outcome& out) {
  const base::Error& cause = out.status.error();
  return base::Error::wrapping(
      fmt::format("{}: {}: {}", what, cause.message(), base::trim(out.stderrText)), cause);
}

// Removes a temporary folder and what it holds when the scope ends.
struct RemoveOnExit {
  std::string dir;
  ~RemoveOnExit() {
    if (!dir.empty()) (void)base::fs::removeAll(dir);
  }
};

}  // namespace

FFmpeg NewFFmpeg() {
  FFmpeg f;
  f.ProbeBin = found("ffprobe");
  f.Bin = found("ffmpeg");
  return f;
}

base::Result<Meta> FFmpeg::Probe(const base::Context& ctx, const std::string& path) const {
  if (ProbeBin.empty()) return base::fail(base::Error("ffprobe not found"));
  auto [limited, cancel] = base::withTimeout(ctx, kProbeLimit);
  base::proc::Outcome out = runTool(
      limited,
      {ProbeBin, "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path},
      true);
  cancel();
  if (!out.ok()) return base::fail(runError("ffprobe", out));
  return ParseProbe(KindOf(path), out.stdoutText);
}

base::Result<std::vector<std::string>> FFmpeg::Frames(
    const base::Context& ctx, const std::string& path,
    const std::vector<std::chrono::nanoseconds>& times, const std::string& dir) const {
  if (Bin.empty()) return base::fail(base::Error("ffmpeg not found"));
  if (auto s = base::fs::makeDirAll(dir, 0755); !s) return base::fail(s.error());
  std::vector<std::string> pictures;
  for (size_t i = 0; i < times.size(); ++i) {
    std::string file = base::fs::join(dir, fmt::format("{:03}.jpg", i));
    std::string seek = fmt::format("{:.3f}", std::chrono::duration<double>(times[i]).count());
    base::proc::Outcome out = runTool(ctx,
                                      {Bin, "-nostdin", "-y", "-ss", seek, "-i", path, "-frames:v",
                                       "1", "-vf", "scale=960:-2", "-q:v", "4", file},
                                      false);
    if (out.ok() && base::fs::stat(file)) pictures.push_back(file);
  }
  if (pictures.empty()) return base::fail(base::Error("ffmpeg produced no frames"));
  return pictures;
}

Whisper NewWhisper(const std::vector<std::string>& places) {
  Whisper w;
  w.Lang = "auto";
  for (const char* name : {"whisper-cli", "whisper-cpp", "whisper", "main"}) {
    w.Bin = found(name);
    if (!w.Bin.empty()) break;
  }
  w.FFmpegBin = found("ffmpeg");
  for (const auto& place : places) {
    if (place.empty()) continue;
    auto info = base::fs::stat(place);
    if (!info) continue;
    if (!info->isDir()) {
      w.Model = place;
      break;
    }
    auto entries = base::fs::readDir(place);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.name.starts_with("ggml-") && e.name.ends_with(".bin")) {
        w.Model = base::fs::join(place, e.name);
        break;
      }
    }
    if (!w.Model.empty()) break;
  }
  return w;
}

base::Result<std::vector<Segment>> Whisper::Transcribe(const base::Context& ctx,
                                                       const std::string& path) const {
  if (Bin.empty() || Model.empty()) return base::fail(base::Error("no local speech model"));
  bool wav = base::equalFold(base::fs::ext(path), ".wav");
  if (!wav && FFmpegBin.empty()) {
    return base::fail(base::Error("ffmpeg is needed to extract the audio track"));
  }
  // A private folder of our own: writing beside the input could follow a planted link out of the
  // workspace or replace a user's file.
  RemoveOnExit scratch{tempDir("fh-whisper-")};
  if (scratch.dir.empty()) return base::fail(base::sysError("mkdtemp", errno));
  std::string audio = path;
  if (!wav) {
    std::string tmpl = base::fs::join(scratch.dir, "fh-audio-XXXXXX.wav");
    if (!base::UniqueFd(::mkostemps(tmpl.data(), 4, O_CLOEXEC))) {
      return base::fail(base::sysError("mkstemps", errno));
    }
    audio = tmpl;
    base::proc::Outcome out = runTool(ctx,
                                      {FFmpegBin, "-nostdin", "-y", "-i", path, "-vn", "-ac", "1",
                                       "-ar", "16000", "-f", "wav", audio},
                                      false);
    if (!out.ok()) return base::fail(runError("audio extraction", out));
  }
  std::string outBase = base::fs::join(scratch.dir, base::fs::baseName(audio)) + ".out";
  base::proc::Outcome out =
      runTool(ctx,
              {Bin, "-m", Model, "-f", audio, "-l", Lang.empty() ? "auto" : Lang, "-oj", "-of",
               outBase, "--no-prints"},
              false);
  if (!out.ok()) return base::fail(runError("whisper", out));
  auto text = base::fs::readFile(outBase + ".json");
  if (!text) return base::fail(base::wrapf(text.error(), "whisper wrote no json: {}"));
  return ParseTranscript(*text);
}

base::Result<Meta> ParseProbe(const Kind& kind, std::string_view output) {
  auto v = base::json::parse(output);
  if (!v) return base::fail(base::wrapf(v.error(), "ffprobe: {}"));
  if (!v->is_object()) return base::fail(base::Error("ffprobe: output is not a JSON object"));
  Meta m;
  m.kind = kind;
  const json::Value& format = json::objectAt(*v, "format");
  std::string duration = base::trim(json::strAt(format, "duration"));
  if (!duration.empty()) {
    char* end = nullptr;
    errno = 0;
    double secs = std::strtod(duration.c_str(), &end);
    if (errno == 0 && end == duration.c_str() + duration.size() && std::isfinite(secs) &&
        secs > 0) {
      m.durationNs = static_cast<int64_t>(secs * 1e9);
    }
  }
  std::string size = base::trim(json::strAt(format, "size"));
  int64_t n = 0;
  if (!size.empty()) {
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
    if (ec == std::errc() && p == size.data() + size.size()) m.size = n;
  }
  for (const auto& s : json::arrayAt(*v, "streams")) {
    std::string type = json::strAt(s, "codec_type");
    if (type == "audio") {
      m.hasAudio = true;
    } else if (type == "video") {
      int64_t width = json::i64At(s, "width");
      if (width > m.width && width <= INT32_MAX) {
        m.width = static_cast<int>(width);
        int64_t height = json::i64At(s, "height");
        m.height = height > 0 && height <= INT32_MAX ? static_cast<int>(height) : 0;
      }
    }
  }
  return m;
}

base::Result<std::vector<Segment>> ParseTranscript(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return base::fail(base::wrapf(v.error(), "whisper: {}"));
  if (!v->is_object()) return base::fail(base::Error("whisper: output is not a JSON object"));
  std::vector<Segment> out;
  for (const auto& e : json::arrayAt(*v, "transcription")) {
    std::string words = base::trim(json::strAt(e, "text"));
    if (words.empty() || isNoise(words)) continue;
    const json::Value& offsets = json::objectAt(e, "offsets");
    int64_t from = json::i64At(offsets, "from");
    int64_t to = json::i64At(offsets, "to");
    out.push_back(Segment{from * 1'000'000, to * 1'000'000, words, std::string(kProven), ""});
  }
  return out;
}

bool isNoise(std::string_view text) {
  std::string_view t = base::trimView(text);
  if (t.size() <= 1) return true;
  auto wrapped = [&](char open, char close) { return t.front() == open && t.back() == close; };
  return wrapped('[', ']') || wrapped('(', ')') || wrapped('*', '*');
}

}  // namespace runner::media
