#include "desktop/src/shell/display_backend.h"

#include <cstdlib>

namespace desktop::shell {

std::optional<std::string> chosen_gdk_backend(const base::Environment& env) {
  if (env.has("GDK_BACKEND")) return std::nullopt;
  if (env.get("WAYLAND_DISPLAY").empty() || env.get("DISPLAY").empty()) return std::nullopt;
  return "x11";
}

void choose_gdk_backend(const base::Environment& env) {
  if (auto backend = chosen_gdk_backend(env)) ::setenv("GDK_BACKEND", backend->c_str(), 0);
}

}  // namespace desktop::shell
