#pragma once

// Where the palette and MOX join the rest of the program. Each hook is empty until its
// subsystem fills it (before the program is built), and an empty hook does what the program
// does without that subsystem: no hotkey, no palette window, no pet, empty item sources, and
// none of their commands taken by the dispatcher.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "desktop/src/palette/palette_item.h"
#include "desktop/src/shell/app_events.h"
#include "desktop/src/shell/app_process.h"
#include "desktop/src/shell/app_shortcuts.h"
#include "desktop/src/shell/app_windows.h"

namespace desktop::commands {

class CommandCall;
// The body of a command of the table, given its read arguments; it answers the call.
using CommandBody = std::function<void(const CommandCall&)>;

struct PaletteHooks {
  // The palette's source of that name (one of the seven besides "soon").
  std::function<std::shared_ptr<const palette::PaletteSource>(std::string_view name)> source;
  // The registered hotkey's text, or none; `chosen` is the setting (palette_hotkey_setting).
  std::function<std::optional<std::string>(shell::Process&, shell::Shortcuts&,
                                           const std::optional<std::string>& chosen)>
      register_palette_hotkey;
  // "Alt+Space" -> "⌥Space".
  std::function<std::string(std::string_view hotkey)> parse_hotkey;
  std::function<void(shell::Windows&, shell::Events&)> open_palette;
};

struct PetSwitches {
  bool pet = false;    // MOX on screen
  bool force = false;  // a force click calls MOX
};

struct PetHooks {
  // Makes MOX's state from the "mox-pet-spot" path and the program's settings, and registers it.
  std::function<void(shell::StateBag&, const std::filesystem::path& spot,
                     const base::Environment& settings)>
      load_pet_switches;
  std::function<void(shell::Windows&, shell::Events&, shell::StateBag&)> start_pet;
  std::function<PetSwitches(shell::Process&)> read_pet_switches;
  std::function<void(shell::Windows&, shell::Events&, shell::StateBag&, bool on)> set_pet_visible;
  // The force-click switch inside MOX's managed state; none before it is registered.
  std::function<std::atomic<bool>*(shell::StateBag&)> pet_state;
  std::function<void(shell::StateBag&)> save_pet_switches;
};

struct SubsystemHooks {
  PaletteHooks palette;
  PetHooks pet;
  // Bodies of the commands that belong to the palette and to MOX, by command name.
  std::map<std::string, CommandBody, std::less<>> bodies;
};

// The program's one set; tests put back what they changed.
SubsystemHooks& subsystem_hooks();

// The eight item sources in their fixed order: "soon" is built in, the others come from the
// palette's hook or stand empty.
std::vector<std::shared_ptr<const palette::PaletteSource>> make_palette_sources();

// The hooks as the rest of the program calls them; an empty one does nothing (or finds nothing).
std::optional<std::string> register_palette_hotkey(shell::Process& process,
                                                   shell::Shortcuts& shortcuts,
                                                   const std::optional<std::string>& chosen);
std::string parse_hotkey(std::string_view hotkey);
void open_palette(shell::Windows& windows, shell::Events& events);
void load_pet_switches(shell::StateBag& states, const std::filesystem::path& spot,
                       const base::Environment& settings);
void start_pet(shell::Windows& windows, shell::Events& events, shell::StateBag& states);
PetSwitches read_pet_switches(shell::Process& process);
void set_pet_visible(shell::Windows& windows, shell::Events& events, shell::StateBag& states,
                     bool on);
std::atomic<bool>* pet_state(shell::StateBag& states);
void save_pet_switches(shell::StateBag& states);

}  // namespace desktop::commands
