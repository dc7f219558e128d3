#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace desktop::shell {

// Per-user folders by the XDG base-directory rules: a variable counts only when it holds an
// absolute path; otherwise the default below HOME applies. Errors when HOME is needed and unset.
base::Result<std::filesystem::path> dataHome(const base::Environment& env);    // ~/.local/share
base::Result<std::filesystem::path> configHome(const base::Environment& env);  // ~/.config
base::Result<std::filesystem::path> cacheHome(const base::Environment& env);   // ~/.cache
// XDG_RUNTIME_DIR, else a private folder "vemora-runtime-<uid>" in the temporary folder.
base::Result<std::filesystem::path> runtimeDir(const base::Environment& env);

// The application's folders, named by its identifier. Linux has no roaming/local split, so the
// local application-data folder is the data folder; the log folder is "logs" inside it.
struct AppPaths {
  std::filesystem::path appData;
  std::filesystem::path appLocalData;
  std::filesystem::path appLog;
  std::filesystem::path appConfig;
  std::filesystem::path appCache;
};
base::Result<AppPaths> appPaths(const base::Environment& env, std::string_view identifier);

// The running program's own path (/proc/self/exe).
base::Result<std::filesystem::path> currentExe();

// Writes a small state file of the program: 0600 in a 0700 folder (made when missing), through
// an atomic write, so a crash leaves the old text or the new. A failure is logged and returned.
base::Status writeStateFile(const std::filesystem::path& path, std::string_view text);

}  // namespace desktop::shell
