#include "desktop/src/shell/display_backend.h"

#include <gtest/gtest.h>

#include <map>

namespace desktop::shell {
namespace {

TEST(DisplayBackend, X11WhereWaylandAlsoOffersAnXDisplayAndTheUserChoseNone) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> backend;
  };
  const Case cases[] = {
      {"wayland with xwayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, "x11"},
      {"wayland only", {{"WAYLAND_DISPLAY", "wayland-0"}}, std::nullopt},
      {"x11 only", {{"DISPLAY", ":0"}}, std::nullopt},
      {"no display", {}, std::nullopt},
      {"empty display", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}}, std::nullopt},
      {"empty wayland", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, std::nullopt},
      {"user chose wayland",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"GDK_BACKEND", "wayland"}},
       std::nullopt},
      {"user chose x11",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"GDK_BACKEND", "x11"}},
       std::nullopt},
      {"user set it empty",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"GDK_BACKEND", ""}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    base::Environment env;
    for (const auto& [name, value] : c.env) env = env.with(name, value);
    EXPECT_EQ(chosen_gdk_backend(env), c.backend) << c.name;
  }
}

}  // namespace
}  // namespace desktop::shell
