#pragma once

// A headless app with the built-in configuration's palette window (hidden, 720 × 540) beside
// "main", and the per-user folders under a temporary home.

#include <map>
#include <memory>
#include <string>

#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"

namespace desktop::palette::testing {

inline std::unique_ptr<shell::HeadlessApp> palette_app(const std::string& home,
                                                       bool withPalette = true) {
  shell::AppConfig c = shell::testing::mainWindowConfig(shell::Page::local("index.html"));
  if (withPalette) {
    shell::WindowSpec w;
    w.label = "palette";
    w.page = shell::Page::local("palette.html");
    w.title = "Vemora palette";
    w.size = {720, 540};
    w.visible = false;
    w.transparent = true;
    c.windows.push_back(w);
  }
  auto app = std::make_unique<shell::HeadlessApp>(shell::Builder(), std::move(c),
                                                  shell::testing::envOf({{"HOME", home}}));
  (void)app->start();
  app->sync();
  return app;
}

}  // namespace desktop::palette::testing
