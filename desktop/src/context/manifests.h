#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace desktop::context {

// One named permission: the commands it allows or denies, and the scope it carries.
struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allowedCommands;
  std::vector<std::string> deniedCommands;
  std::optional<std::vector<base::json::Value>> allowedScope;
  std::optional<std::vector<base::json::Value>> deniedScope;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
  uint64_t version = 0;                               // 0: none
};

// A named list of permission references: a bare identifier names a permission (or set) of the
// same manifest, "key:identifier" one of the manifest under that key ("core:path:default").
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> defaultSet;
  std::optional<base::json::Value> scopeSchema;
  std::map<std::string, CommandPermission> permissions;  // by identifier, byte order
  std::map<std::string, PermissionSet> permissionSets;
};

// Manifest key to manifest, in byte order of the keys.
using ManifestMap = std::map<std::string, PermissionManifest>;

// The key of the program's own manifest.
inline constexpr std::string_view kAppManifest = "__app-acl__";

// The 61 own commands that have permissions, in byte order. The program's command table also
// has browser_close_all, browser_eval and voice_set_muted, which no permission names.
const std::vector<std::string_view>& app_manifest_commands();

// "allow-" and "deny-" followed by the command name with every "_" turned into "-".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// The program's manifest and those of the shell's core modules and the autostart plug-in
// (twelve manifests).
ManifestMap build_permission_manifests();

// Adds the manifests of the deep-link, dialog, global-shortcut, notification, opener, process,
// shell and updater plug-ins.
void add_plugin_manifests(ManifestMap& map);

// Both of the above: the twenty manifests the access check is made from.
ManifestMap build_manifest_map();

// The operations of a manifest, by the names a page calls them with: the program's own commands
// as they are, "plugin:<module>|<op>" for the shell's (without "core:" for a core module).
std::string command_name(std::string_view manifestKey, std::string_view command);

// A stable text form of the whole map, one line per manifest, set and permission.
std::string dump_manifests(const ManifestMap& map);

}  // namespace desktop::context
