#include "desktop/src/mox_pet/voice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/fs.h"

namespace desktop::mox_pet {

namespace fs = std::filesystem;

std::optional<fs::path> voice_mute_marker(const base::Environment& settings) {
  std::string home = settings.getOr("HOME", settings.get("USERPROFILE"));
  if (home.empty()) return std::nullopt;
  return fs::path(home) / ".vemora" / "mic-off";
}

bool read_voice_status(const std::optional<fs::path>& marker) {
  struct stat st;
  return marker && ::stat(marker->c_str(), &st) == 0;
}

shell::Json voice_status_json(bool muted) {
  shell::Json j = shell::Json::object();
  j["ready"] = false;
  j["muted"] = muted;
  j["model"] = nullptr;
  j["input"] = nullptr;
  j["recording"] = false;
  j["models_dir"] = "";
  return j;
}

std::expected<bool, std::string> set_voice_muted(const std::optional<fs::path>& marker,
                                                 bool muted) {
  if (!marker) return std::unexpected("no home directory on this machine");
  if (muted) {
    fs::path dir = marker->parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    if (auto st = base::fs::writeFileAtomic(marker->string(), "off", 0600); !st) {
      return std::unexpected("cannot write " + marker->string() + ": " + st.error().message());
    }
    return true;
  }
  struct stat st;
  if (::stat(marker->c_str(), &st) != 0) return false;
  if (::unlink(marker->c_str()) != 0) {
    return std::unexpected("cannot remove " + marker->string() + ": " + std::strerror(errno));
  }
  return false;
}

std::expected<std::string, std::string> install_model(shell::Process&, std::string_view) {
  return std::unexpected(std::string(kNoVoice));
}

void install_default_voice_model(shell::Process& process, shell::Events& events) {
  process.runtime().spawn([&process, &events] {
    auto r = install_model(process, "base");
    if (!r) events.emit("voice://error", shell::Json(r.error()));
  });
}

std::vector<palette::PaletteItem> VoiceSource::items(const palette::PaletteContext& ctx,
                                                     std::string_view) const {
  palette::PaletteItem row =
      ctx.voice_model
          ? palette::new_palette_item("voice-how", "Dictation is ready", "Voice", "◉")
          : palette::new_palette_item("voice-install", "Install the dictation model", "Voice", "↓");
  row.subtitle =
      ctx.voice_model
          ? "Hold Alt here, or Alt+D in the IDE window — the words never leave this computer"
          : "~148 MB, once. Speech is then recognised on this computer, offline";
  row.keywords = {"voice",      "голос",  "диктовка", "dictation", "микрофон",
                  "microphone", "speech", "речь",     "whisper"};
  row.boost = ctx.voice_model ? 0 : 2;
  return {row};
}

palette::PaletteOutcome VoiceSource::run(const palette::PaletteContext&, std::string_view key,
                                         std::string_view, bool) const {
  if (key == "voice-how") {
    return palette::outcome_message("Hold Alt and speak; let go and the text lands in the field");
  }
  if (key == "voice-install") {
    return palette::outcome_with_action(palette::action::InstallVoiceModel{},
                                        "Downloading the dictation model…");
  }
  return palette::outcome_message("Unknown voice command: " + std::string(key));
}

}  // namespace desktop::mox_pet
