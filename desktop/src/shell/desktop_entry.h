#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/src/shell/paths.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

// One argument of a desktop entry's Exec key, quoted where the entry format needs it, with "%"
// doubled so that it cannot be read as a field code. The file's own string escaping comes on top.
std::string desktopExecArg(std::string_view arg);
// The Exec value for a program and its arguments, already escaped for the file.
std::string desktopExecLine(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            std::string_view fieldCode = {});

// base::fs::writeFileAtomic, creating the folder first.
base::Status writeFileAtomic(const std::filesystem::path& path, std::string_view text, int mode);

// Start at log-in through an XDG autostart entry "<identifier>.desktop" in the user's
// configuration folder's "autostart" folder.
class Autostart {
 public:
  Autostart(base::Environment env, AppInfo info, std::filesystem::path exe,
            std::vector<std::string> args);
  base::Status enable() const;
  base::Status disable() const;
  base::Result<bool> isEnabled() const;
  base::Result<std::filesystem::path> entryPath() const;

 private:
  base::Environment env_;
  AppInfo info_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
};

// Makes the program the handler of its link schemes: an entry "<identifier>-handler.desktop" in
// the user's applications folder that names the schemes as x-scheme-handler types, and the
// defaults for them in the user's mimeapps.list. Other lines of that file are kept.
base::Status registerUrlSchemes(const base::Environment& env, const AppInfo& info,
                                const std::filesystem::path& exe,
                                const std::vector<std::string>& schemes);

// The one link among a start's arguments (program path excluded) when there is exactly one
// argument and its scheme is one of `schemes`.
std::optional<std::string> deepLinkFromArgs(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes);

// The scheme of a link, lower-cased; empty when the text has none.
std::string urlScheme(std::string_view url);

}  // namespace desktop::shell
