#pragma once

// Media files as searchable records: a file's facts, its speech as timed text, pictures taken
// from it, and what was left undone and why. Every segment says whether it was read from the
// file itself ("proven") or written by a model ("described"), so the text form keeps evidence
// and description apart.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace runner::media {

using Kind = std::string;        // "video", "audio", "image" or "unknown"
using Provenance = std::string;  // "proven" or "described"
using Step = std::string;        // "probe", "transcribe", "frames", "describe", "summarize"

inline constexpr std::string_view kVideo = "video";
inline constexpr std::string_view kAudio = "audio";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kProven = "proven";
inline constexpr std::string_view kDescribed = "described";

struct KindRow {
  std::string_view ext;  // lower case, with its dot
  std::string_view kind;
};
// The extensions that give a file its kind; every other file is "unknown".
extern const std::vector<KindRow> kKinds;

struct Capabilities {
  bool FFmpeg = false;
  bool Whisper = false;
  bool Vision = false;
};

struct Meta {
  std::string path;
  Kind kind;
  int64_t size = 0;
  int64_t durationNs = 0;
  bool hasAudio = false;
  int width = 0;
  int height = 0;
  int64_t modTime = 0;  // Unix seconds
};

struct Segment {
  int64_t atNs = 0;
  int64_t toNs = 0;
  std::string text;
  Provenance from;
  std::string speaker;
};

struct Index {
  std::string id;
  Meta meta;
  std::vector<Segment> transcript;
  std::vector<Segment> frames;
  std::string summary;
  int64_t indexedAt = 0;  // Unix seconds
  std::vector<std::string> missing;

  // The record as people and the search index read it.
  std::string Text() const;
};

struct Plan {
  std::vector<Step> steps;
  std::vector<Step> paid;  // the steps that send data to a describing model
  int frames = 0;
};

base::json::Value toJSON(const Meta& m);
base::json::Value toJSON(const Segment& s);
base::json::Value toJSON(const Index& x);
// Lists are written as null when empty.
base::json::Value toJSON(const Plan& p);
base::Result<Index> indexFromJSON(const base::json::Value& v);

class Prober {
 public:
  virtual ~Prober() = default;
  virtual bool Ready() const = 0;
  virtual base::Result<Meta> Probe(const base::Context& ctx, const std::string& path) const = 0;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual bool Ready() const = 0;
  virtual base::Result<std::vector<Segment>> Transcribe(const base::Context& ctx,
                                                        const std::string& path) const = 0;
};

class Framer {
 public:
  virtual ~Framer() = default;
  virtual bool Ready() const = 0;
  // The pictures written, in the order of `times`; a time at which none was written is left out.
  virtual base::Result<std::vector<std::string>> Frames(
      const base::Context& ctx, const std::string& path,
      const std::vector<std::chrono::nanoseconds>& times, const std::string& dir) const = 0;
};

class Describer {
 public:
  virtual ~Describer() = default;
  virtual bool Ready() const = 0;
  virtual base::Result<std::string> Describe(const base::Context& ctx,
                                             const std::string& picture) const = 0;
  virtual base::Result<std::string> Summarize(const base::Context& ctx,
                                              const std::vector<Segment>& transcript,
                                              const std::vector<Segment>& frames) const = 0;
};

// What the server holds of the indexer.
class MediaIndexer {
 public:
  virtual ~MediaIndexer() = default;
  virtual Capabilities Caps() const = 0;
  // The record also comes back when only saving it failed.
  virtual std::pair<std::optional<media::Index>, base::Status> Index(
      const base::Context& ctx, const std::string& path) const = 0;
};

class Indexer : public MediaIndexer {
 public:
  std::shared_ptr<const Prober> prober;
  std::shared_ptr<const Transcriber> transcriber;
  std::shared_ptr<const Framer> framer;
  std::shared_ptr<const Describer> describer;
  // The records folder; empty: records are not saved and pictures go to a temporary folder.
  std::string Dir;
  // Absent: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;

  Capabilities Caps() const override;
  std::pair<std::optional<media::Index>, base::Status> Index(
      const base::Context& ctx, const std::string& path) const override;
  base::Status Save(const media::Index& record) const;

 private:
  base::Result<std::string> frameDir(const std::string& id) const;
  std::chrono::system_clock::time_point now() const;
};

Kind KindOf(std::string_view path);
std::string IDFor(std::string_view path, int64_t size, int64_t modTime);
int FrameCount(std::chrono::nanoseconds duration);
std::vector<std::chrono::nanoseconds> FrameTimes(std::chrono::nanoseconds duration, int count);
Plan PlanFor(const Capabilities& caps, const Meta& meta);
std::vector<std::string> MissingFor(const Capabilities& caps, const Meta& meta);
// The records in `dir`, newest first; a missing folder holds none.
base::Result<std::vector<Index>> Load(const std::string& dir);
std::vector<Segment> Compact(const std::vector<Segment>& segments, std::chrono::nanoseconds gap);
// "m:ss", or "h:mm:ss" from an hour on.
std::string Stamp(std::chrono::nanoseconds d);

}  // namespace runner::media
