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
#include "desktop/src/shell/app.h"

namespace desktop::commands {

class CommandCall;
// The body of a command of the table, given its read arguments; it answers the call.
using CommandBody = std::function<void(const CommandCall&)>;

struct PaletteHooks {
  // The palette's source of that name (one of the seven besides "soon").
  std::function<std::shared_ptr<const palette::PaletteSource>(std::string_view name)> source;
  // The registered hotkey's text, or none; `chosen` is the setting (palette_hotkey_setting).
  std::function<std::optional<std::string>(shell::App&, const std::optional<std::string>& chosen)>
      register_palette_hotkey;
  // "Alt+Space" -> "⌥Space".
  std::function<std::string(std::string_view hotkey)> parse_hotkey;
  std::function<void(shell::App&)> open_palette;
};

struct PetSwitches {
  bool pet = false;    // MOX on screen
  bool force = false;  // a force click calls MOX
};

struct PetHooks {
  // Makes MOX's state from the "mox-pet-spot" path and the program's settings, and registers it.
  std::function<void(shell::App&, const std::filesystem::path& spot,
                     const base::Environment& settings)>
      load_pet_switches;
  std::function<void(shell::App&)> start_pet;
  std::function<PetSwitches(shell::App&)> read_pet_switches;
  std::function<void(shell::App&, bool on)> set_pet_visible;
  // The force-click switch inside MOX's managed state; none before it is registered.
  std::function<std::atomic<bool>*(shell::App&)> pet_state;
  std::function<void(shell::App&)> save_pet_switches;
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
std::optional<std::string> register_palette_hotkey(shell::App& app,
                                                   const std::optional<std::string>& chosen);
std::string parse_hotkey(std::string_view hotkey);
void open_palette(shell::App& app);
void load_pet_switches(shell::App& app, const std::filesystem::path& spot,
                       const base::Environment& settings);
void start_pet(shell::App& app);
PetSwitches read_pet_switches(shell::App& app);
void set_pet_visible(shell::App& app, bool on);
std::atomic<bool>* pet_state(shell::App& app);
void save_pet_switches(shell::App& app);

}  // namespace desktop::commands
