#pragma once

// The one handler of every window's events: what closing a window means, and the palette's
// hiding when it loses the focus.

#include <cstdint>
#include <string>

#include "desktop/src/shell/app.h"

namespace desktop::windows {

// A palette losing the focus sooner than this after it was shown is a blip of the show itself.
inline constexpr uint64_t kPaletteBlipMs = 300;

void on_window_event(shell::App& app, const std::string& label, shell::WindowEvent& event);

// The same with the wall-clock time and the palette's shown-at time given (milliseconds since
// the Unix epoch).
void on_window_event_at(shell::App& app, const std::string& label, shell::WindowEvent& event,
                        int64_t nowMs, uint64_t paletteShownAtMs);

}  // namespace desktop::windows
