#pragma once

// A browsers folder and a driver folder for tests that drive the real Chromium: the driver is the
// playwright-core that tests/e2e/pages installs, the browser Debian's chromium, both linked into
// a temporary cache folder whose places browsers() and driver() give.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

namespace testsupport {

class ChromiumHome {
 public:
  ChromiumHome() {
    namespace fs = std::filesystem;
    const char* src = ::getenv("VEMORA_SOURCE_DIR");
    std::string pw = fs::absolute(std::string(src ? src : ".") +
                                  "/tests/e2e/pages/node_modules/playwright-core");
    auto chromium = findTool("chromium");
    if (!findTool("node")) {
      missing_ = "node";
    } else if (!chromium) {
      missing_ = "chromium";
    } else if (!fs::exists(pw + "/cli.js")) {
      missing_ = "playwright-core (npm ci in tests/e2e/pages)";
    }
    if (!missing_.empty()) return;
    std::string cache = dir_.path() + "/cache";
    std::string browsers = dir_.path() + "/browsers";
    fs::create_directories(cache + "/vemora/playwright/test");
    fs::create_symlink(pw, cache + "/vemora/playwright/test/package");
    fs::create_directories(browsers + "/chromium-system/chrome-linux");
    fs::create_symlink(*chromium, browsers + "/chromium-system/chrome-linux/chrome");
  }

  // What is missing for a real browser, "" when nothing is.
  const std::string& missing() const { return missing_; }
  const std::string& path() const { return dir_.path(); }
  // The browsers folder and the driver folder, for the driver's places.
  std::string browsers() const { return dir_.path() + "/browsers"; }
  std::string driver() const { return dir_.path() + "/cache/vemora/playwright"; }
  // pw_host.mjs in the source tree.
  static std::string hostScript() {
    const char* src = ::getenv("VEMORA_SOURCE_DIR");
    return std::filesystem::absolute(std::string(src ? src : ".") +
                                     "/runner/internal/browserpool/pw_host.mjs");
  }

 private:
  TempDir dir_{"vemora-chromium"};
  std::string missing_;
};

}  // namespace testsupport

// Skips the test (fails it under CI=true) when the real browser cannot run here.
#define VEMORA_NEED_CHROMIUM(home) VEMORA_NEED_TOOL((home).missing().empty(), (home).missing())
