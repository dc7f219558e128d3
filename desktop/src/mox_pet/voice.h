#pragma once

// The voice commands of a build without a speech recogniser: a status that is never ready, the
// mute switch as a marker file, the palette's row to install the dictation model, and one fixed
// failure for everything else.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "desktop/src/palette/palette_item.h"
#include "desktop/src/shell/app_events.h"
#include "desktop/src/shell/app_process.h"
#include "desktop/src/shell/json.h"

namespace desktop::mox_pet {

inline constexpr std::string_view kNoVoice = "voice is not built into this binary";

// ~/.vemora/mic-off by HOME of the program's settings, else USERPROFILE; none when neither is
// set.
std::optional<std::filesystem::path> voice_mute_marker(const base::Environment& settings);
// True when anything is at the marker's path.
bool read_voice_status(const std::optional<std::filesystem::path>& marker);
// The status answer: never ready, no model, no input, not recording.
shell::Json voice_status_json(bool muted);
// Creates or removes the marker; answers the flag it was given.
std::expected<bool, std::string> set_voice_muted(const std::optional<std::filesystem::path>& marker,
                                                 bool muted);

// This build has no model to install: always the fixed failure.
std::expected<std::string, std::string> install_model(shell::Process& process,
                                                      std::string_view size);
// The background install the palette's row starts: its failure goes to every page as
// "voice://error".
void install_default_voice_model(shell::Process& process, shell::Events& events);

class VoiceSource : public palette::PaletteSource {
 public:
  std::string_view name() const override { return "voice"; }
  // One row, after whether a dictation model is there.
  std::vector<palette::PaletteItem> items(const palette::PaletteContext& ctx,
                                          std::string_view query) const override;
  palette::PaletteOutcome run(const palette::PaletteContext& ctx, std::string_view key,
                              std::string_view query, bool alt) const override;
};

}  // namespace desktop::mox_pet
