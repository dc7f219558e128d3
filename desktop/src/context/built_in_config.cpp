#include "desktop/src/context/built_in_config.h"

#include <charconv>
#include <cstdlib>

#include "base/base64.h"
#include "base/env.h"
#include "base/strings.h"
#include "base/url.h"

namespace desktop::context {

namespace {

constexpr std::string_view kVersion = "0.7.84";

// The maker's minisign public key (key id 999147A974B1FD2A), as the Base64 of its key file.
constexpr std::string_view kDefaultPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTk5MTQ3QTk3NEIxRkQyQQpSV1FxL2JGMHFVZVJt"
    "Ujg5cWtsS2RCYmNIWDR2ZEZWTGtzYXpMTURmWTZTOGRSNW55SkdSZlRZaAo=";
constexpr std::string_view kDefaultEndpoint = "https://download.vemora.app/desktop/latest.json";

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

base::Result<uint64_t> parseNumeric(std::string_view id, std::string_view what) {
  if (!allDigits(id))
    return base::fail(base::errorf("{} {} is not a number", what, base::quote(id)));
  if (id.size() > 1 && id[0] == '0') {
    return base::fail(base::errorf("{} {} has a leading zero", what, base::quote(id)));
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc() || p != id.data() + id.size()) {
    return base::fail(base::errorf("{} {} is too large", what, base::quote(id)));
  }
  return v;
}

base::Result<std::vector<std::string>> parseIdentifiers(std::string_view part, bool pre) {
  std::vector<std::string> out;
  std::string_view what = pre ? "pre-release identifier" : "build identifier";
  for (std::string_view id : split(part, '.')) {
    if (id.empty()) return base::fail(base::errorf("empty {}", what));
    for (char c : id) {
      if (!base::isAlnum(c) && c != '-') {
        return base::fail(base::errorf("{} {} holds an invalid character", what, base::quote(id)));
      }
    }
    if (pre && allDigits(id) && id.size() > 1 && id[0] == '0') {
      return base::fail(base::errorf("{} {} has a leading zero", what, base::quote(id)));
    }
    out.emplace_back(id);
  }
  return out;
}

base::Status checkEndpoint(std::string_view endpoint) {
  auto parsed = base::parseAbsoluteURI(endpoint);
  if (!parsed) {
    return base::fail(base::errorf("{} is not an absolute address", kUpdateEndpointVar));
  }
  const auto& u = *parsed;
  if (u.host().empty()) return base::fail(base::errorf("{} has no host", kUpdateEndpointVar));
  if (u.scheme() == "https") return {};
  if (u.scheme() == "http" && u.hostIsLoopback()) return {};
  return base::fail(base::errorf("{} must be an https address (http only to a loopback host)",
                                 kUpdateEndpointVar));
}

base::Status checkPubkey(std::string_view pubkey) {
  auto bad = [] {
    return base::fail(
        base::errorf("{} is not the Base64 of a minisign public-key file", kUpdatePubkeyVar));
  };
  auto file = base::base64Decode(pubkey);
  if (!file) return bad();
  std::string_view text = *file;
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto lines = split(text, '\n');
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) return bad();
  std::string_view keyLine = lines[1];
  if (keyLine.ends_with('\r')) keyLine.remove_suffix(1);
  auto key = base::base64Decode(keyLine);
  // Algorithm tag "Ed", 8-byte key id, 32-byte Ed25519 public key.
  if (!key || key->size() != 42 || !key->starts_with("Ed")) return bad();
  return {};
}

WindowSpec mainWindow() {
  WindowSpec w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Vemora";
  w.width = 1280;
  w.height = 820;
  w.minWidth = 900;
  w.minHeight = 600;
  w.visible = true;
  w.center = true;
  w.focus = true;
  w.resizable = true;
  w.maximizable = true;
  w.decorations = true;
  w.transparent = false;
  w.shadow = true;
  w.alwaysOnTop = false;
  w.skipTaskbar = false;
  w.dragDropEnabled = false;
  w.acceptFirstMouse = false;
  w.titleBarStyle = TitleBarStyle::overlay;
  w.hiddenTitle = true;
  return w;
}

WindowSpec paletteWindow() {
  WindowSpec w;
  w.label = "palette";
  w.url = "palette.html";
  w.title = "Vemora palette";
  w.width = 720;
  w.height = 540;
  w.visible = false;
  w.center = true;
  w.focus = true;
  w.resizable = false;
  w.maximizable = true;
  w.decorations = false;
  w.transparent = true;
  w.shadow = true;
  w.alwaysOnTop = true;
  w.skipTaskbar = true;
  w.dragDropEnabled = true;
  w.acceptFirstMouse = true;
  w.titleBarStyle = TitleBarStyle::visible;
  w.hiddenTitle = false;
  return w;
}

WindowSpec moxWindow() {
  WindowSpec w;
  w.label = "mox";
  w.url = "mox.html";
  w.title = "MOX";
  w.width = 116;
  w.height = 116;
  w.visible = false;
  w.center = false;
  w.focus = false;
  w.resizable = false;
  w.maximizable = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.alwaysOnTop = true;
  w.skipTaskbar = true;
  w.dragDropEnabled = false;
  w.acceptFirstMouse = true;
  w.titleBarStyle = TitleBarStyle::visible;
  w.hiddenTitle = false;
  return w;
}

}  // namespace

base::Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&](const base::Error& why) {
    return base::fail(base::wrapf(why, "invalid semantic version {}: {}", base::quote(text)));
  };
  SemVer v;
  std::string_view rest = text;
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parseIdentifiers(rest.substr(plus + 1), false);
    if (!build) return bad(build.error());
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parseIdentifiers(rest.substr(dash + 1), true);
    if (!pre) return bad(pre.error());
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return bad(base::Error("want three dot-separated numbers"));
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major version", "minor version", "patch version"};
  for (size_t i = 0; i < 3; ++i) {
    auto n = parseNumeric(core[i], names[i]);
    if (!n) return bad(n.error());
    *fields[i] = *n;
  }
  return v;
}

std::string to_string(const SemVer& v) {
  std::string s = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  for (size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
  for (size_t i = 0; i < v.build.size(); ++i) s += (i == 0 ? "+" : ".") + v.build[i];
  return s;
}

UpdaterSettings default_updater_settings() {
  return {std::string(kDefaultEndpoint), std::string(kDefaultPubkey)};
}

base::Status check_updater_settings(const UpdaterSettings& s) {
  if (auto st = checkEndpoint(s.endpoint); !st) return st;
  return checkPubkey(s.pubkey);
}

base::Result<UpdaterSettings> updater_settings_from_env(const base::Environment& env) {
  UpdaterSettings s{env.getOr(kUpdateEndpointVar, kDefaultEndpoint),
                    env.getOr(kUpdatePubkeyVar, kDefaultPubkey)};
  if (auto st = check_updater_settings(s); !st) return base::fail(st.error());
  return s;
}

BuiltInConfig built_in_config(const UpdaterSettings& updater) {
  BuiltInConfig c;
  c.productName = "Vemora";
  c.version = std::string(kVersion);
  c.identifier = "com.vemora.desktop";

  c.windows.push_back(mainWindow());
  c.windows.push_back(paletteWindow());
  c.windows.push_back(moxWindow());

  c.security.csp = std::string(kPagePolicy);
  c.security.pattern = PagePattern::direct;

  c.build.frontendDist = "../ui";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.externalBin = {"binaries/fh-runner"};

  base::json::Value deepLink;
  deepLink["desktop"]["schemes"] = base::json::Value::array({std::string(kDeepLinkScheme)});
  c.plugins.emplace("deep-link", std::move(deepLink));
  base::json::Value update;
  update["endpoints"] = base::json::Value::array({updater.endpoint});
  update["pubkey"] = updater.pubkey;
  c.plugins.emplace("updater", std::move(update));
  return c;
}

ProgramInfo program_info(const BuiltInConfig& config) {
  auto version = parse_semver(config.version);
  if (!version) throw ContextBuildError(version.error().message());
  return ProgramInfo{
      .name = config.productName,
      .version = std::move(*version),
      .authors = "Vemora",
      .description = "Local Vemora bridge for browser IDE and AI provider CLIs",
      .packageName = "vemora",
  };
}

}  // namespace desktop::context
