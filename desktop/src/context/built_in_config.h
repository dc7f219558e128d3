#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"

namespace desktop::context {

// A fault in the built-in constants (a version text or pattern that does not parse). It can only
// come from a wrong build, and it ends the start.
class ContextBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A version by Semantic Versioning 2.0.0.
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build-metadata identifiers

  bool operator==(const SemVer&) const = default;
};

base::Result<SemVer> parse_semver(std::string_view text);
std::string to_string(const SemVer& v);

struct ProgramInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string packageName;
};

enum class TitleBarStyle { visible, overlay };
enum class ScrollBarStyle { standard };

// One window of the window list. Sizes are logical pixels; an empty optional means the shell's
// own behaviour applies.
struct WindowSpec {
  std::string label;
  std::string url;  // relative address inside the embedded pages
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> minWidth;
  std::optional<double> minHeight;
  std::optional<double> maxWidth;
  std::optional<double> maxHeight;
  std::optional<double> x;
  std::optional<double> y;

  bool create = true;  // built when the shell starts
  bool visible = true;
  bool center = false;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool alwaysOnTop = false;
  bool skipTaskbar = false;
  // On: the shell takes file drops; off: drops reach the page's own drag-and-drop handling.
  bool dragDropEnabled = true;
  bool acceptFirstMouse = false;                         // macOS
  TitleBarStyle titleBarStyle = TitleBarStyle::visible;  // macOS
  bool hiddenTitle = false;                              // macOS

  bool fullscreen = false;
  bool maximized = false;
  bool alwaysOnBottom = false;
  bool visibleOnAllWorkspaces = false;
  bool contentProtected = false;
  bool incognito = false;
  bool zoomHotkeysEnabled = false;
  bool browserExtensionsEnabled = false;
  bool useHttpsScheme = false;
  bool javascriptDisabled = false;
  bool allowLinkPreview = true;
  bool generalAutofillEnabled = true;
  ScrollBarStyle scrollBarStyle = ScrollBarStyle::standard;

  std::optional<std::string> theme;
  std::optional<std::string> backgroundColor;
  std::optional<std::string> userAgent;
  std::optional<std::string> windowClassname;
  std::optional<std::string> parent;
  std::optional<std::string> proxyUrl;
  std::optional<std::string> dataDirectory;
  std::optional<std::string> dataStoreIdentifier;
  std::optional<bool> devtools;
  std::optional<bool> backgroundThrottling;
  std::optional<std::string> windowEffects;
  std::optional<bool> preventOverflow;
  std::optional<std::string> trafficLightPosition;
  std::optional<std::string> tabbingIdentifier;
  std::optional<std::string> additionalBrowserArgs;
};

enum class PagePattern { direct };

struct SecurityConfig {
  // One policy text; the page answer splits it into directives per request.
  std::string csp;
  std::optional<std::string> devCsp;
  bool freezePrototype = false;
  std::vector<std::string> cspExemptDirectives;  // directives the shell leaves untouched
  bool assetProtocolEnabled = false;
  std::vector<std::string> assetProtocolScope;
  PagePattern pattern = PagePattern::direct;
  std::vector<std::string> capabilities;
  std::optional<std::map<std::string, std::string>> headers;
};

struct AppSwitches {
  bool withGlobalScript = true;
  bool macosPrivateApi = true;
  bool enableGtkAppId = false;
  std::optional<std::string> trayIcon;
};

// Read when the program is built; nothing at run time depends on them.
struct BuildInputs {
  std::string frontendDist;
  std::optional<std::string> devUrl;
  std::optional<std::string> beforeDevCommand;
  std::optional<std::string> beforeBuildCommand;
  std::optional<std::string> beforeBundleCommand;
  std::optional<std::vector<std::string>> features;
};

struct BundleInputs {
  std::vector<std::string> icons;
  std::vector<std::string> externalBin;  // programs packaged beside the main program
};

// Where the updater looks for releases and the key it verifies packages with. Both are
// settings so that a build signed with another key, or a test stand-in, needs no rebuild.
struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;  // Base64 of a minisign public-key file
};

// The scheme of the program's links ("vemora://AUTH?...").
inline constexpr std::string_view kDeepLinkScheme = "vemora";

inline constexpr std::string_view kUpdateEndpointVar = "VEMORA_UPDATE_ENDPOINT";
inline constexpr std::string_view kUpdatePubkeyVar = "VEMORA_UPDATE_PUBKEY";

UpdaterSettings default_updater_settings();

// The settings from VEMORA_UPDATE_ENDPOINT and VEMORA_UPDATE_PUBKEY of the program's settings, each
// falling back to its default when unset or empty. A value that is not an https address (http
// only to a loopback host) or not a minisign public key is an error.
base::Result<UpdaterSettings> updater_settings_from_env(const base::Environment& env);
base::Status check_updater_settings(const UpdaterSettings& s);

struct BuiltInConfig {
  std::string productName;
  std::string version;
  std::string identifier;
  std::optional<std::string> mainBinaryName;
  std::optional<std::string> schema;

  std::vector<WindowSpec> windows;
  SecurityConfig security;
  AppSwitches app;
  BuildInputs build;
  BundleInputs bundle;
  // Plug-in name to its settings.
  std::map<std::string, base::json::Value> plugins;
};

inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";

BuiltInConfig built_in_config(const UpdaterSettings& updater = default_updater_settings());

// Throws ContextBuildError when the configured version text is not a semantic version.
ProgramInfo program_info(const BuiltInConfig& config);

}  // namespace desktop::context
