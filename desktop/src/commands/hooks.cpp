#include "desktop/src/commands/hooks.h"

#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/pet_bodies.h"
#include "desktop/src/mox_pet/pet_state.h"
#include "desktop/src/mox_pet/voice.h"
#include "desktop/src/palette/soon_source.h"
#include "desktop/src/palette/sources.h"

namespace desktop::commands {

namespace {

// A source whose subsystem has not filled it: no rows, and a run says nothing.
class EmptySource : public palette::PaletteSource {
 public:
  explicit EmptySource(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::vector<palette::PaletteItem> items(const palette::PaletteContext&,
                                          std::string_view) const override {
    return {};
  }
  palette::PaletteOutcome run(const palette::PaletteContext&, std::string_view, std::string_view,
                              bool) const override {
    return palette::outcome_message("");
  }

 private:
  std::string name_;
};

}  // namespace

SubsystemHooks& subsystem_hooks() {
  static SubsystemHooks hooks = [] {
    SubsystemHooks h;
    h.palette.source = [](std::string_view name) -> std::shared_ptr<const palette::PaletteSource> {
      if (name == "voice") return std::make_shared<mox_pet::VoiceSource>();
      return palette::make_palette_source(name);
    };
    h.bodies["voice_status"] = [](const CommandCall& c) {
      c.value(mox_pet::voice_status_json(mox_pet::read_voice_status(c.voice->mute_marker)));
    };
    h.bodies["voice_set_muted"] = [](const CommandCall& c) {
      c.result(mox_pet::set_voice_muted(c.voice->mute_marker, c.flag("muted")));
    };
    h.bodies["voice_stop"] = [](const CommandCall& c) { c.fail(std::string(mox_pet::kNoVoice)); };
    h.bodies["voice_transcribe"] = h.bodies["voice_stop"];
    h.bodies["voice_install_model"] = [](const CommandCall& c) {
      c.result(mox_pet::install_model(c.app, c.text("size")));
    };
    fill_pet_hooks(h);
    h.pet.load_pet_switches = [](shell::StateBag& states, const std::filesystem::path& spot,
                                 const base::Environment& settings) {
      states.manage(mox_pet::load_pet_state(spot, settings));
    };
    h.pet.read_pet_switches = [](shell::Process& process) {
      auto [pet, force] = mox_pet::read_pet_switches(process);
      return PetSwitches{pet, force};
    };
    h.pet.pet_state = [](shell::StateBag& states) -> std::atomic<bool>* {
      auto s = states.tryState<mox_pet::PetState>();
      return s ? &s->force_click : nullptr;
    };
    h.pet.save_pet_switches = [](shell::StateBag& states) {
      if (auto s = states.tryState<mox_pet::PetState>()) mox_pet::save_pet_switches(*s);
    };
    return h;
  }();
  return hooks;
}

std::vector<std::shared_ptr<const palette::PaletteSource>> make_palette_sources() {
  std::vector<std::shared_ptr<const palette::PaletteSource>> out;
  for (std::string_view name :
       {"app", "workspace", "mox", "memory", "clip", "term", "soon", "voice"}) {
    std::shared_ptr<const palette::PaletteSource> s;
    if (name == "soon") {
      s = std::make_shared<palette::SoonSource>();
    } else if (const auto& make = subsystem_hooks().palette.source) {
      s = make(name);
    }
    if (!s) s = std::make_shared<EmptySource>(std::string(name));
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> register_palette_hotkey(shell::Process& process,
                                                   shell::Shortcuts& shortcuts,
                                                   const std::optional<std::string>& chosen) {
  const auto& h = subsystem_hooks().palette.register_palette_hotkey;
  return h ? h(process, shortcuts, chosen) : std::nullopt;
}

std::string parse_hotkey(std::string_view hotkey) {
  const auto& h = subsystem_hooks().palette.parse_hotkey;
  return h ? h(hotkey) : std::string(hotkey);
}

void open_palette(shell::Windows& windows, shell::Events& events) {
  if (const auto& h = subsystem_hooks().palette.open_palette) h(windows, events);
}

void load_pet_switches(shell::StateBag& states, const std::filesystem::path& spot,
                       const base::Environment& settings) {
  if (const auto& h = subsystem_hooks().pet.load_pet_switches) h(states, spot, settings);
}

void start_pet(shell::Windows& windows, shell::Events& events, shell::StateBag& states) {
  if (const auto& h = subsystem_hooks().pet.start_pet) h(windows, events, states);
}

PetSwitches read_pet_switches(shell::Process& process) {
  const auto& h = subsystem_hooks().pet.read_pet_switches;
  return h ? h(process) : PetSwitches{};
}

void set_pet_visible(shell::Windows& windows, shell::Events& events, shell::StateBag& states,
                     bool on) {
  if (const auto& h = subsystem_hooks().pet.set_pet_visible) h(windows, events, states, on);
}

std::atomic<bool>* pet_state(shell::StateBag& states) {
  const auto& h = subsystem_hooks().pet.pet_state;
  return h ? h(states) : nullptr;
}

void save_pet_switches(shell::StateBag& states) {
  if (const auto& h = subsystem_hooks().pet.save_pet_switches) h(states);
}

}  // namespace desktop::commands
