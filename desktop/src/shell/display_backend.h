#pragma once

// The windowing backend the program runs on. Global shortcuts and the placement of the pet's and
// the palette's windows need X11; a Wayland session that also offers an X display (XWayland) is
// run there.

#include <optional>
#include <string>

#include "base/env.h"

namespace desktop::shell {

// "x11" when WAYLAND_DISPLAY and DISPLAY are both set and not empty and the user has set no
// GDK_BACKEND; none otherwise.
std::optional<std::string> chosen_gdk_backend(const base::Environment& env);

// Sets GDK_BACKEND in the process environment, which GTK reads, to the choice for the program's
// settings. Called before GTK opens its display and before any thread starts. The settings stay
// as the user left them, so the programs started with them choose their own backend.
void choose_gdk_backend(const base::Environment& env);

}  // namespace desktop::shell
