#include "runner/internal/voice/voice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/env.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/lookpath.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::voice {

namespace {

constexpr auto kRunLimit = std::chrono::seconds(60);

bool runnable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Removes the file when the call returns, on every path.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

base::Result<std::string> makeTemp() {
  std::string tmpl = base::fs::join(base::tempFolder(), "vemora-voice-XXXXXX.wav");
  base::UniqueFd fd(::mkostemps(tmpl.data(), 4, O_CLOEXEC));
  if (!fd) return base::fail(base::Error(std::strerror(errno)));
  return tmpl;
}

}  // namespace

std::string Root(std::string_view home) {
  return home.empty() ? std::string(".vemora") : base::fs::join(home, ".vemora");
}

Piper Find(std::string_view home) {
  std::string root = Root(home);
  std::vector<std::string> candidates = {base::fs::join(root, "piper/venv/bin/piper"),
                                         base::fs::join(root, "piper/piper/piper"),
                                         base::fs::join(root, "piper/piper")};
  if (auto onPath = base::lookPath("piper")) candidates.push_back(*onPath);
  Piper p;
  for (const auto& c : candidates) {
    if (runnable(c)) {
      p.bin = c;
      break;
    }
  }
  p.voiceDir = base::fs::join(root, "voices");
  return p;
}

std::string LangOf(std::string_view name) {
  size_t cut = name.find('_');
  if (cut != 2) return "";
  return base::lowerASCII(name.substr(0, 2));
}

std::optional<std::vector<Voice>> Piper::Voices() const {
  std::vector<Voice> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(voiceDir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (!file.ends_with(".onnx") || it->is_directory(ec)) continue;
    std::string name = file.substr(0, file.size() - 5);
    out.push_back({name, LangOf(name), base::fs::join(voiceDir, file)});
  }
  if (out.empty()) return std::nullopt;
  std::sort(out.begin(), out.end(), [](const Voice& a, const Voice& b) { return a.name < b.name; });
  return out;
}

Picked Piper::Pick(std::string_view name, std::string_view lang) const {
  auto voices = Voices();
  if (!voices) return {};
  auto picked = [](const Voice& v) { return Picked{v.name, v.lang, v.path, true}; };
  if (!name.empty()) {
    for (const auto& v : *voices) {
      if (v.name == name) return picked(v);
    }
  }
  if (!lang.empty()) {
    for (const auto& v : *voices) {
      if (v.lang == lang) return picked(v);
    }
  }
  return picked(voices->front());
}

base::Result<std::string> Piper::Say(const base::Context& ctx, std::string_view text,
                                     std::string_view name, std::string_view lang) const {
  if (bin.empty()) return base::fail(base::Error("piper is not installed on this machine"));
  std::string_view said = base::trimView(text);
  if (said.empty()) return base::fail(base::Error("nothing to say"));
  said = said.substr(0, kMaxSpoken);
  Picked v = Pick(name, lang);
  if (!v.found) return base::fail(base::errorf("no voice models in {}", voiceDir));

  auto made = makeTemp();
  if (!made) return base::fail(base::wrapf(made.error(), "no place for the audio: {}"));
  TempFile out{*made};

  base::proc::Command cmd;
  cmd.argv = {bin, "--model", v.path, "--output_file", out.path};
  cmd.env = runnerenv::Environ();
  cmd.stdinMode = base::proc::Stdin::kText;
  cmd.stdinText = std::string(said);
  cmd.stderrMode = base::proc::Output::kCapture;
  cmd.captureLimit = 64 << 10;
  cmd.timeout = kRunLimit;
  base::proc::Outcome o = base::proc::run(ctx, std::move(cmd));
  if (!o.ok()) {
    std::string errText(base::trimView(o.stderrText).substr(0, kMaxErrorOutput));
    return base::fail(base::wrapf(o.status.error(), "piper refused: {1}: {0}", errText));
  }
  auto wav = base::fs::readFile(out.path);
  if (!wav) return base::fail(base::wrapf(wav.error(), "piper wrote nothing readable: {}"));
  if (wav->empty()) return base::fail(base::Error("piper produced an empty file"));
  return std::move(*wav);
}

}  // namespace runner::voice
