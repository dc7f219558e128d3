#pragma once

// The windowing backend the program runs on. Global shortcuts and the placement of the pet's and
// the palette's windows need X11; a Wayland session that also offers an X display (XWayland) is
// run there.

#include <optional>
#include <string>

#include "desktop/src/shell/paths.h"

namespace desktop::shell {

// "x11" when WAYLAND_DISPLAY and DISPLAY are both set and not empty and the user has set no
// GDK_BACKEND; none otherwise.
std::optional<std::string> chosen_gdk_backend(const EnvLookup& env);

// Sets GDK_BACKEND to the choice for this process's environment. Called before GTK opens its
// display and before any thread starts.
void choose_gdk_backend();

// True when choose_gdk_backend set GDK_BACKEND, which is then the program's own choice and not
// one for the programs it starts.
bool gdk_backend_chosen_here();

}  // namespace desktop::shell
