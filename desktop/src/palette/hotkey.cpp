#include "desktop/src/palette/hotkey.h"

#include <algorithm>
#include <filesystem>
#include <ranges>

#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "desktop/src/palette/palette_window.h"

namespace desktop::palette {

namespace {

constexpr std::string_view kNoX11Line =
    "hotkey: this session has no X11 display, so no global hotkey can be registered. Start "
    "Vemora with --palette from a shortcut of your own.";

constexpr std::string_view kBuiltIn[] = {"Alt+Space", "Alt+Shift+Space", "Control+Alt+Space",
                                         "Control+Shift+Space"};

}  // namespace

void add_hotkey_candidate(std::vector<std::string>& list, std::string_view text) {
  std::string_view t = base::trimUnicodeView(text);
  if (t.empty() || std::ranges::find(list, t) != list.end()) return;
  list.emplace_back(t);
}

std::vector<std::string> hotkey_candidates(const std::optional<std::string>& chosen) {
  std::vector<std::string> list;
  if (chosen) add_hotkey_candidate(list, *chosen);
  for (std::string_view k : kBuiltIn) add_hotkey_candidate(list, k);
  return list;
}

std::optional<std::string> palette_hotkey_setting(const base::Environment& settings) {
  if (!settings.has("VEMORA_PALETTE_HOTKEY")) return std::nullopt;
  std::string v = settings.get("VEMORA_PALETTE_HOTKEY");
  if (!base::validUtf8(v)) return std::nullopt;
  return v;
}

std::optional<std::string> register_palette_hotkey(shell::Process& process,
                                                   shell::Shortcuts& shortcuts,
                                                   const std::optional<std::string>& chosen,
                                                   const PaletteLog& log) {
  // Earlier builds kept the choice in a file; the hotkey now lives for the run only.
  if (auto paths = process.paths()) {
    std::error_code ec;
    std::filesystem::remove(paths->appData / "palette-hotkey", ec);
  }
  if (chosen && chosen->size() == 4 && base::equalFold(*chosen, "none")) return std::nullopt;
  for (const auto& k : hotkey_candidates(chosen)) {
    auto bound = shortcuts.registerShortcut(k, &palette_hotkey_pressed);
    if (bound) {
      log("hotkey: registered " + k);
      return k;
    }
    // Without an X display no candidate can be grabbed, and nothing else holds them.
    if (bound.error().is(shell::kNoX11Display)) {
      log(std::string(kNoX11Line));
      return std::nullopt;
    }
    log("hotkey: " + k + " unavailable (" + bound.error().message() + "), trying the next one");
  }
  log("hotkey: every candidate was taken. Every candidate is taken by another app. Close the "
      "launcher that holds it, or start Vemora with --palette from a shortcut of your own.");
  return std::nullopt;
}

void palette_hotkey_pressed(shell::App& app, const shell::ShortcutEvent& event) {
  if (event.state != shell::ShortcutEvent::State::Pressed) return;
  if (palette_is_open()) {
    hide_palette(app);
  } else if (!palette_just_lost_focus(base::nowMillis())) {
    open_palette(app, app);
  }
}

std::string hotkey_label(std::string_view text) {
  bool control = false, alt = false, shift = false, command = false;
  std::optional<std::string> key;
  for (auto part : text | std::views::split('+')) {
    std::string_view raw(part.begin(), part.end());
    std::string_view trimmed = base::trimUnicodeView(raw);
    if (trimmed.empty()) continue;
    std::string w = base::lowerASCII(trimmed);
    if (w == "alt" || w == "opt" || w == "option") {
      alt = true;
    } else if (w == "ctrl" || w == "control") {
      control = true;
    } else if (w == "shift") {
      shift = true;
    } else if (w == "meta" || w == "cmd" || w == "command" || w == "super" || w == "cmdorctrl" ||
               w == "commandorcontrol") {
      command = true;
    } else {
      key = std::move(w);
    }
  }
  std::string label;
  if (control) label += "\u2303";
  if (alt) label += "\u2325";
  if (shift) label += "\u21E7";
  if (command) label += "\u2318";
  if (key) label += key_label(*key);
  return label;
}

std::string key_label(std::string_view word) {
  if (word == "space") return "Space";
  if (word == "enter" || word == "return") return "\u21B5";
  if (word == "esc" || word == "escape") return "\u238B";
  return base::upperUnicode(word);
}

}  // namespace desktop::palette
