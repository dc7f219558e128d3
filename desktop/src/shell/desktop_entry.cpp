#include "desktop/src/shell/desktop_entry.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/strings.h"

namespace desktop::shell {

namespace fs = std::filesystem;

namespace {

// Backslashes, line breaks and tabs of a string value of a desktop entry.
std::string escapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktopExecArg(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string desktopExecLine(const fs::path& exe, const std::vector<std::string>& args,
                            std::string_view fieldCode) {
  std::string line = desktopExecArg(exe.string());
  for (const auto& a : args) line += " " + desktopExecArg(a);
  if (!fieldCode.empty()) line += " " + std::string(fieldCode);
  return escapeValue(line);
}

base::Status writeFileAtomic(const fs::path& path, std::string_view text, int mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return base::fail(base::errorf("mkdir {}: {}", path.parent_path().string(), ec.message()));
  return base::fs::writeFileAtomic(path.string(), text, static_cast<mode_t>(mode));
}

Autostart::Autostart(base::Environment env, AppInfo info, fs::path exe,
                     std::vector<std::string> args)
    : env_(std::move(env)), info_(std::move(info)), exe_(std::move(exe)), args_(std::move(args)) {}

base::Result<fs::path> Autostart::entryPath() const {
  auto cfg = configHome(env_);
  if (!cfg) return base::fail(cfg.error());
  return *cfg / "autostart" / (info_.identifier + ".desktop");
}

base::Status Autostart::enable() const {
  auto path = entryPath();
  if (!path) return base::fail(path.error());
  std::string text =
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + escapeValue(info_.name) +
      "\nExec=" + desktopExecLine(exe_, args_) +
      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return writeFileAtomic(*path, text, 0644);
}

base::Status Autostart::disable() const {
  auto path = entryPath();
  if (!path) return base::fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::sysError("remove " + path->string(), errno));
  }
  return {};
}

base::Result<bool> Autostart::isEnabled() const {
  auto path = entryPath();
  if (!path) return base::fail(path.error());
  std::error_code ec;
  return fs::is_regular_file(*path, ec);
}

base::Status registerUrlSchemes(const base::Environment& env, const AppInfo& info,
                                const fs::path& exe, const std::vector<std::string>& schemes) {
  if (schemes.empty()) return {};
  for (const auto& s : schemes) {
    bool ok = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return base::isLower(c) || base::isDigit(c) || c == '+' || c == '-' || c == '.';
    });
    if (!ok) return base::fail(base::errorf("bad link scheme {}", base::quote(s)));
  }
  auto data = dataHome(env);
  if (!data) return base::fail(data.error());
  auto cfg = configHome(env);
  if (!cfg) return base::fail(cfg.error());

  std::string entryName = info.identifier + "-handler.desktop";
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  std::string entry =
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + escapeValue(info.name) +
      "\nExec=" + desktopExecLine(exe, {}, "%u") +
      "\nTerminal=false\nNoDisplay=true\nMimeType=" + mime + "\n";
  if (auto st = writeFileAtomic(*data / "applications" / entryName, entry, 0644); !st) return st;

  // mimeapps.list: set our keys in [Default Applications], keep everything else as it was.
  fs::path listPath = *cfg / "mimeapps.list";
  std::vector<std::string> lines;
  {
    std::ifstream in(listPath);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  auto isOurKey = [&](const std::string& line) {
    for (const auto& s : schemes) {
      if (line.starts_with("x-scheme-handler/" + s + "=")) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  bool inDefaults = false, sawDefaults = false;
  auto addOurs = [&] {
    for (const auto& s : schemes) out.push_back("x-scheme-handler/" + s + "=" + entryName);
  };
  for (const auto& line : lines) {
    if (line.starts_with("[")) {
      if (inDefaults) addOurs();
      inDefaults = line == "[Default Applications]";
      if (inDefaults) sawDefaults = true;
      out.push_back(line);
      continue;
    }
    if (inDefaults && isOurKey(line)) continue;
    out.push_back(line);
  }
  if (inDefaults) addOurs();
  if (!sawDefaults) {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.emplace_back("[Default Applications]");
    addOurs();
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return writeFileAtomic(listPath, text, 0644);
}

std::string urlScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool other = base::isDigit(c) || c == '+' || c == '-' || c == '.';
    if (!(base::isAlpha(c) || (i > 0 && other))) return {};
  }
  return base::lowerASCII(url.substr(0, colon));
}

std::optional<std::string> deepLinkFromArgs(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes) {
  if (args.size() != 1) return std::nullopt;
  std::string scheme = urlScheme(args[0]);
  if (scheme.empty()) return std::nullopt;
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return std::nullopt;
  return args[0];
}

}  // namespace desktop::shell
