#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/src/context/acl.h"
#include "desktop/src/context/built_in_config.h"
#include "desktop/src/context/page_assets.h"

namespace desktop::context {

// Pixels 4 bytes each (red, green, blue, alpha), rows from the top; referred to, not copied.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;
};

// Everything about the program that the shell needs before its first window opens.
struct ShellContext {
  BuiltInConfig config;
  PageAssets assets;
  Image defaultWindowIcon;
  std::optional<std::span<const uint8_t>> appIcon;  // none
  std::optional<Image> trayIcon;                    // none: the program builds its tray itself
  ProgramInfo programInfo;
  PagePattern pattern = PagePattern::direct;
  // The permission manifests and the resolved command table the shell's access check is made
  // from (AccessCheck::make).
  std::shared_ptr<const AccessTables> access;
  // Scripts the shell places in every page before the page's own, in this order.
  std::vector<std::string_view> pluginScripts;
};

// What the entry hands the builder besides the pages.
struct ContextInputs {
  UpdaterSettings updater = default_updater_settings();
  // The shell's core script first, then one per plug-in; the texts are the shell's.
  std::vector<std::string_view> pluginScripts;
  // The web base (VEMORA_WEB_URL, else the default): development addresses are trusted only when
  // it is one of them.
  std::string webBase = std::string(kDefaultWebBase);
};

// The 32 x 32 default window icon.
Image default_window_icon();

// Builds the record from constants. Throws ContextBuildError on an invalid constant; run it
// through build_app_context_on_thread.
ShellContext build_app_context(PageAssets assets, ContextInputs inputs = {});

inline constexpr size_t kBuilderStack = 8u << 20;

// Runs build_app_context on a thread of its own with an 8 MiB stack and waits for it. An error
// means the start cannot go on: the caller writes the error on one line to standard error and
// ends the process with exit status 101.
base::Result<ShellContext> build_app_context_on_thread(PageAssets assets,
                                                       ContextInputs inputs = {});

}  // namespace desktop::context
