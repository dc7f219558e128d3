#pragma once

// The palette's one system-wide key combination: the candidates tried at start, the handler that
// shows or hides the palette, and the short symbol label the hotkey is presented under.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "desktop/src/shell/app.h"

namespace desktop::palette {

using PaletteLog = std::function<void(std::string_view line)>;

// Appends `text` trimmed of Unicode white space unless it is then empty or already listed.
void add_hotkey_candidate(std::vector<std::string>& list, std::string_view text);

// The chosen text (none: unset) first, then "Alt+Space", "Alt+Shift+Space",
// "Control+Alt+Space" and "Control+Shift+Space".
std::vector<std::string> hotkey_candidates(const std::optional<std::string>& chosen);

// VEMORA_PALETTE_HOTKEY of the program's settings; none when it is unset or not UTF-8.
std::optional<std::string> palette_hotkey_setting(const base::Environment& settings);

// Removes the leftover "palette-hotkey" file, then binds the first candidate the shell takes to
// `palette_hotkey_pressed`, logging each try. None when `chosen` is "none" in any ASCII case
// (untrimmed), when every candidate failed, or at once, with one line saying so, when the
// session has no X display.
std::optional<std::string> register_palette_hotkey(shell::Process& process,
                                                   shell::Shortcuts& shortcuts,
                                                   const std::optional<std::string>& chosen,
                                                   const PaletteLog& log);

// A press shows a hidden palette and hides a shown one; a release does nothing.
void palette_hotkey_pressed(shell::App& app, const shell::ShortcutEvent& event);

// "Control+Shift+Space" -> "⌃⇧Space": the modifiers' symbols in the order ⌃ ⌥ ⇧ ⌘, then the
// last key word's label.
std::string hotkey_label(std::string_view text);

// The label of one lower-cased key word: "Space", "↵", "⎋", else its Unicode upper case.
std::string key_label(std::string_view word);

}  // namespace desktop::palette
