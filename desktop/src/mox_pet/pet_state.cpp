#include "desktop/src/mox_pet/pet_state.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "desktop/src/shell/paths.h"

namespace desktop::mox_pet {

namespace {

bool switchOn(std::string_view v) { return v == "1" || v == "on" || v == "yes" || v == "true"; }

std::optional<double> readNumber(std::string_view s) {
  s = base::trimUnicodeView(s);
  double v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || err != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// Small files of the program's own: 0600 in a 0700 folder, replaced whole.
void writeSmallFile(const std::filesystem::path& path, std::string_view text) {
  (void)shell::writeStateFile(path, text);
}

}  // namespace

std::pair<bool, bool> parse_pet_switches(std::string_view text) {
  bool pet = false, force = false;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::trimUnicodeView(line.substr(0, eq));
    bool on = switchOn(base::trimUnicodeView(line.substr(eq + 1)));
    if (key == "pet") pet = on;
    if (key == "force") force = on;
  }
  return {pet, force};
}

uint32_t parse_voice_rate(std::optional<std::string_view> value) {
  if (!value || !base::validUtf8(*value)) return kDefaultVoiceRate;
  std::string_view s = base::trimUnicodeView(*value);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return kDefaultVoiceRate;
  for (char c : s) {
    if (!base::isDigit(c)) return kDefaultVoiceRate;
  }
  uint32_t rate = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), rate);
  if (err != std::errc() || end != s.data() + s.size()) return kDefaultVoiceRate;
  return rate;
}

PetSpeech load_pet_speech(const base::Environment& settings) {
  std::optional<std::string> voice;
  if (std::string v = settings.get("VEMORA_VOICE");
      base::validUtf8(v) && !base::trimUnicodeView(v).empty()) {
    voice = std::move(v);
  }
  return PetSpeech{voice, parse_voice_rate(settings.get("VEMORA_VOICE_RATE")), {}, nullptr};
}

std::shared_ptr<PetState> load_pet_state(const std::optional<std::filesystem::path>& spot,
                                         const base::Environment& settings) {
  auto state = std::make_shared<PetState>(settings);
  state->spot_path = spot;
  if (spot && spot->has_parent_path()) {
    state->switches_path = spot->parent_path() / kSwitchesFile;
    if (auto text = base::fs::readFile(state->switches_path->string())) {
      auto [pet, force] = parse_pet_switches(*text);
      state->pet_on = pet;
      state->force_click = force;
    }
  }
  return state;
}

PetState& pet_state(const shell::StateBag& states) { return states.state<PetState>(); }

std::pair<bool, bool> read_pet_switches(shell::Process& process) {
  auto paths = process.paths();
  if (!paths) return {false, false};
  auto text = base::fs::readFile((paths->appData / kSwitchesFile).string());
  if (!text) return {false, false};
  return parse_pet_switches(*text);
}

void save_pet_switches(PetState& state) {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(state.switches_path_mu);
    path = state.switches_path;
  }
  if (!path) return;
  std::string text = std::string("pet=") + (state.pet_on ? "1" : "0") +
                     "\nforce=" + (state.force_click ? "1" : "0") + "\n";
  writeSmallFile(*path, text);
}

std::string spot_number(double v) {
  char buf[400];
  auto [end, err] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (err != std::errc()) return "0";
  return std::string(buf, end);
}

void save_pet_spot(PetState& state, double x, double y) {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(state.spot_path_mu);
    path = state.spot_path;
  }
  if (!path) return;
  writeSmallFile(*path, spot_number(x) + "," + spot_number(y));
}

void restore_pet_spot(PetState& state) {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(state.spot_path_mu);
    path = state.spot_path;
  }
  std::optional<PetPoint> saved;
  if (path) {
    if (auto text = base::fs::readFile(path->string())) {
      std::string_view s = base::trimUnicodeView(*text);
      if (size_t comma = s.find(','); comma != std::string_view::npos) {
        auto x = readNumber(s.substr(0, comma));
        auto y = readNumber(s.substr(comma + 1));
        if (x && y) saved = PetPoint{*x, *y};
      }
    }
  }
  std::lock_guard motionLock(state.motion_mu);
  std::lock_guard displaysLock(state.displays_mu);
  std::lock_guard tuningLock(state.tuning_mu);
  if (state.displays.empty()) return;
  PetMotion& m = state.motion;
  if (saved) {
    m.x = saved->x;
    m.y = saved->y;
  } else {
    const DisplayRect& d = state.displays.front();
    m.x = d.x + d.width - m.width - 10;
    m.y = d.y + 0.35 * d.height;
  }
  perch_pet(m, state.displays, state.tuning);
}

}  // namespace desktop::mox_pet
