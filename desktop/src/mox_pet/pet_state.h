#pragma once

// MOX's one shared object: his speech settings, motion, display layout and tuning, his two
// small files and three switches; and the files that keep him across restarts.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/proc/process.h"
#include "desktop/src/mox_pet/motion.h"
#include "desktop/src/shell/app_process.h"
#include "desktop/src/shell/window_shape.h"

namespace desktop::mox_pet {

inline constexpr uint32_t kDefaultVoiceRate = 190;

struct PetSpeech {
  std::optional<std::string> voice;   // VEMORA_VOICE, as set
  uint32_t rate = kDefaultVoiceRate;  // VEMORA_VOICE_RATE
  std::mutex child_mu;
  std::unique_ptr<base::proc::Process> child;  // the voice program speaking now, if any
};

// VEMORA_VOICE and VEMORA_VOICE_RATE of the program's settings, an empty slot.
PetSpeech load_pet_speech(const base::Environment& settings);

// Each guarded member has its lock; motion, displays and tuning, when held together, are locked
// in that order.
struct PetState {
  // Speech as no setting chose it, or as `settings` choose it.
  PetState() = default;
  explicit PetState(const base::Environment& settings) : speech(load_pet_speech(settings)) {}

  PetSpeech speech;

  std::mutex motion_mu;
  PetMotion motion;
  std::mutex displays_mu;
  Displays displays;
  std::mutex tuning_mu;
  PetTuning tuning;
  std::mutex scale_mu;
  double scale = 1.0;
  std::mutex switches_path_mu;
  std::optional<std::filesystem::path> switches_path;
  std::mutex spot_path_mu;
  std::optional<std::filesystem::path> spot_path;
  std::mutex founder_mu;
  std::optional<uint32_t> founder;
  // What his page last said it draws, and in which room; the count goes up with each report.
  // The latest one drawn in another room is kept too: his page may report for the room it is
  // about to take before the room changes, and the room he is in keeps its own.
  std::mutex drawn_mu;
  std::optional<shell::DrawnAreas> drawn;
  std::optional<shell::DrawnAreas> drawn_elsewhere;
  uint64_t drawn_reports = 0;
  std::atomic<bool> drawn_refused{false};  // a report was refused; told once

  std::atomic<bool> pet_on{false};
  std::atomic<bool> force_click{false};
  std::atomic<bool> page_broken{false};

  // Set when a holder of that lock failed while holding it; what it guards is left alone from
  // then on.
  struct BrokenLocks {
    std::atomic<bool> motion{false};
    std::atomic<bool> displays{false};
    std::atomic<bool> tuning{false};
    std::atomic<bool> founder{false};
  } broken;
};

inline constexpr std::string_view kSwitchesFile = "mox-pet-switches";

// (pet, force) from the switches file's text: "pet=" and "force=" lines, "1", "on", "yes" or
// "true" meaning on; the last line wins.
std::pair<bool, bool> parse_pet_switches(std::string_view text);
// The rate of VEMORA_VOICE_RATE's value: an optional "+" and digits, trimmed; 190 otherwise.
uint32_t parse_voice_rate(std::optional<std::string_view> value);

// The state beside the spot file's folder, switches read from "mox-pet-switches" there, speech
// as the program's settings choose it.
std::shared_ptr<PetState> load_pet_state(const std::optional<std::filesystem::path>& spot,
                                         const base::Environment& settings = {});

// The registered state; a programming error before setup registered it.
PetState& pet_state(const shell::StateBag& states);
// The switches kept in the application-data folder; both off when there is none or no file.
std::pair<bool, bool> read_pet_switches(shell::Process& process);
// Failures leave the file as it was and are not reported.
void save_pet_switches(PetState& state);
void save_pet_spot(PetState& state, double x, double y);
// Perches MOX at the saved spot, or the default one on the first display; nothing without
// displays.
void restore_pet_spot(PetState& state);

// The shortest decimal that reads back to the same value, never with an exponent.
std::string spot_number(double v);

}  // namespace desktop::mox_pet
