#pragma once

// The palette's window "palette": placed on the display under the pointer, shown, focused and
// told so, or hidden. The window itself belongs to the built-in configuration and is never made
// or closed here.

#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/src/shell/app_events.h"
#include "desktop/src/shell/app_windows.h"

namespace desktop::palette {

// True from open_palette until the next hide_palette.
bool palette_is_open();
// Milliseconds since the Unix epoch at the last open_palette; 0 before it (and before 1970).
uint64_t palette_opened_at();

// The window's top-left corner: centred across the monitor, 16% of its height from its top.
shell::Position palette_position(const shell::Rect& monitor, const shell::Size& window);

// The page's panel, which fills the window with rounded corners.
shell::WindowShape palette_shape(const shell::Size& window);

// The monitor that holds `point`, else the primary one; none when neither exists.
std::optional<shell::Monitor> monitor_under(const std::vector<shell::Monitor>& monitors,
                                            const shell::Position& point);

// Shapes, places, shows and focuses the window, then sends "palette://opened" to it; every failure
// is swallowed. Without the window nothing changes.
void open_palette(shell::Windows& windows, shell::Events& events);
// Marks the palette hidden (even without its window) and hides the window.
void hide_palette(shell::Windows& windows);

// hide_palette for the window's loss of the keyboard focus. Under X11 the hotkey's own press
// takes the focus first (its grab), so a press this soon after is the hide, not a new open.
inline constexpr uint64_t kHotkeyGrabMs = 500;
void hide_palette_on_focus_loss(shell::Windows& windows);
// True while a press at `nowMs` is still part of such a hide (and no open came since).
bool palette_just_lost_focus(int64_t nowMs);

}  // namespace desktop::palette
