#pragma once

// The outside programs behind the indexer: ffprobe and ffmpeg read a file's facts and cut
// pictures out of a video, and a whisper-style recogniser turns its sound into timed text. Each
// is looked up on the search path once, when the adapter is made.

#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/media/media.h"

namespace runner::media {

class FFmpeg : public Prober, public Framer {
 public:
  std::string ProbeBin;  // empty when ffprobe was not found
  std::string Bin;       // empty when ffmpeg was not found

  bool Ready() const override { return !ProbeBin.empty() && !Bin.empty(); }
  // Bounded to 20 s of its own.
  base::Result<Meta> Probe(const base::Context& ctx, const std::string& path) const override;
  // One run a time; pictures are named 000.jpg, 001.jpg, ... after the time's position.
  base::Result<std::vector<std::string>> Frames(const base::Context& ctx, const std::string& path,
                                                const std::vector<std::chrono::nanoseconds>& times,
                                                const std::string& dir) const override;
};

FFmpeg NewFFmpeg();

class Whisper : public Transcriber {
 public:
  std::string Bin;        // the recogniser, empty when none was found
  std::string Model;      // the speech model file, empty when none was found
  std::string FFmpegBin;  // for extracting sound, empty when not found
  std::string Lang;

  bool Ready() const override { return !Bin.empty() && !Model.empty(); }
  // Everything the run writes lands in a private temporary folder, removed on every way out.
  base::Result<std::vector<Segment>> Transcribe(const base::Context& ctx,
                                                const std::string& path) const override;
};

// `places`: model files or folders holding "ggml-*.bin", tried in order; empty ones are skipped.
Whisper NewWhisper(const std::vector<std::string>& places);

base::Result<Meta> ParseProbe(const Kind& kind, std::string_view output);
base::Result<std::vector<Segment>> ParseTranscript(std::string_view text);
// Markers for sounds other than speech ("[music]", "(laughs)", "*cough*") and single bytes.
bool isNoise(std::string_view text);

}  // namespace runner::media
