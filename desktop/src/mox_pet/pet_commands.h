#pragma once

// What the pet page (and the web IDE in the main window) asks of MOX through the `mox_pet_`
// commands: taking hold of him and letting go, waking him, his room, his page's reports, the
// ring of a call and the founder number.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/mox_pet/pet_state.h"
#include "desktop/src/shell/app_events.h"
#include "desktop/src/shell/app_windows.h"
#include "desktop/src/shell/json.h"

namespace desktop::mox_pet {

inline constexpr std::string_view kPetSwitchedOff = "MOX is switched off";

// A call reached the IDE (a caller's name) or ended (blank): wakes him and tells the page.
void ring_pet(shell::Events& events, PetState& state, std::string_view from);
// 1 to 100 is a founder, anything else none; the page hears of a change only.
void announce_founder(shell::Events& events, PetState& state, std::optional<uint32_t> serial);
// The state command's answer, read under one lock at a time.
shell::Json read_pet_placement(PetState& state);
void poke_pet(PetState& state);
void grab_pet(shell::Windows& windows, PetState& state);
void release_pet(PetState& state);
void focus_pet(shell::Windows& windows, bool on);
// The room the page needs, kept between 80 x 80 and 900 x 700.
void set_pet_room(shell::Windows& windows, PetState& state, double width, double height);
void mark_pet_ready(shell::Windows& windows, PetState& state);
void mark_pet_broken(shell::Windows& windows, PetState& state, std::string_view reason);
// Never listens in this build: stops his speech when he is on, and fails either way.
std::string pet_listen(PetState& state);

}  // namespace desktop::mox_pet
