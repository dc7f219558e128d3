#include "desktop/src/shell/display_backend.h"

#include <atomic>
#include <cstdlib>

namespace desktop::shell {

namespace {

std::atomic<bool> chosenHere{false};

bool present(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v && !v->empty();
}

}  // namespace

std::optional<std::string> chosen_gdk_backend(const EnvLookup& env) {
  if (env("GDK_BACKEND")) return std::nullopt;
  if (!present(env, "WAYLAND_DISPLAY") || !present(env, "DISPLAY")) return std::nullopt;
  return "x11";
}

void choose_gdk_backend() {
  auto backend = chosen_gdk_backend(processEnv());
  if (!backend) return;
  if (::setenv("GDK_BACKEND", backend->c_str(), 0) == 0) chosenHere = true;
}

bool gdk_backend_chosen_here() { return chosenHere; }

}  // namespace desktop::shell
