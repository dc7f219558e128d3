#include "desktop/src/context/manifests.h"

#include <fmt/format.h>

#include "base/error.h"

namespace desktop::context {

namespace {

using Names = std::vector<std::string_view>;
using Refs = std::vector<std::string>;

const Names kAppCommands = {
    "boot_info",
    "browser_back",
    "browser_close",
    "browser_forward",
    "browser_hide",
    "browser_navigate",
    "browser_open",
    "browser_rect",
    "browser_reload",
    "browser_show",
    "check_app_updates",
    "clip_saved",
    "cloud_pairing_status",
    "cloud_reachable",
    "companion_status",
    "logout_provider",
    "mox_pet_activate",
    "mox_pet_answer",
    "mox_pet_ask",
    "mox_pet_broken",
    "mox_pet_focus",
    "mox_pet_founder",
    "mox_pet_grab",
    "mox_pet_hear",
    "mox_pet_hush",
    "mox_pet_listen",
    "mox_pet_poke",
    "mox_pet_ready",
    "mox_pet_release",
    "mox_pet_ring",
    "mox_pet_room",
    "mox_pet_say",
    "mox_pet_state",
    "open_desk_window",
    "open_vemora",
    "pair_this_computer",
    "palette_copy",
    "palette_dismiss",
    "palette_run",
    "palette_search",
    "pick_folder",
    "quit_answered",
    "quit_working",
    "runner_fetch",
    "runner_socket_close",
    "runner_socket_open",
    "runner_socket_send",
    "runner_stream_close",
    "runner_stream_open",
    "start_provider_login",
    "update_check",
    "update_install",
    "update_relaunch",
    "update_set_auto",
    "update_status",
    "voice_cancel",
    "voice_install_model",
    "voice_start",
    "voice_status",
    "voice_stop",
    "voice_transcribe",
};

// A manifest made by the pairing rule, with a default set of the listed references.
struct ModuleSpec {
  std::string_view key;
  Names commands;
  std::optional<Refs> defaultSet;
};

const Names kMenuCommands = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};

const Names kTrayCommands = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};

const Names kNotificationCommands = {
    "batch",
    "cancel",
    "check_permissions",
    "create_channel",
    "delete_channel",
    "get_active",
    "get_pending",
    "is_permission_granted",
    "list_channels",
    "notify",
    "permission_state",
    "register_action_types",
    "register_listener",
    "remove_active",
    "request_permission",
    "show",
};

const Names kWindowDefault = {
    "get_all_windows",    "scale_factor",
    "inner_position",     "outer_position",
    "inner_size",         "outer_size",
    "is_fullscreen",      "is_minimized",
    "is_maximized",       "is_focused",
    "is_decorated",       "is_resizable",
    "is_maximizable",     "is_minimizable",
    "is_closable",        "is_visible",
    "is_enabled",         "title",
    "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors",
    "cursor_position",    "theme",
    "is_always_on_top",   "activity_name",
    "scene_identifier",   "internal_toggle_maximize",
};

const Names kWindowOthers = {
    "start_dragging",
    "center",
    "close",
    "create",
    "destroy",
    "hide",
    "maximize",
    "minimize",
    "request_user_attention",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_resize_dragging",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};

Names joined(const Names& a, const Names& b) {
  Names out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Refs allowIds(const Names& commands) {
  Refs out;
  for (auto c : commands) out.push_back(allow_permission_id(c));
  return out;
}

std::vector<ModuleSpec> coreSpecs() {
  return {
      {"autostart",
       {"disable", "enable", "is_enabled"},
       Refs{"allow-enable", "allow-disable", "allow-is-enabled"}},
      {"core",
       {},
       Refs{"core:path:default", "core:event:default", "core:window:default",
            "core:webview:default", "core:app:default", "core:image:default",
            "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "shell_version", "supports_multiple_windows", "version"},
       Refs{"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
            "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
            "allow-supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       Refs{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       Refs{"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu", kMenuCommands, allowIds(kMenuCommands)},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       Refs{"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
            "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, Refs{"allow-close"}},
      {"core:tray", kTrayCommands, allowIds(kTrayCommands)},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       Refs{"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
            "allow-internal-toggle-devtools"}},
      {"core:window", joined(kWindowDefault, kWindowOthers), allowIds(kWindowDefault)},
  };
}

std::vector<ModuleSpec> pluginSpecs() {
  return {
      {"deep-link",
       {"get_current", "is_registered", "register", "unregister"},
       Refs{"allow-get-current"}},
      {"dialog", {"message", "open", "save"}, Refs{"allow-message", "allow-save", "allow-open"}},
      {"global-shortcut",
       {"is_registered", "register", "register_all", "unregister", "unregister_all"},
       Refs{}},
      {"notification", kNotificationCommands,
       Refs{"allow-is-permission-granted", "allow-request-permission", "allow-notify",
            "allow-register-action-types", "allow-register-listener", "allow-cancel",
            "allow-get-pending", "allow-remove-active", "allow-get-active",
            "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels",
            "allow-delete-channel", "allow-create-channel", "allow-permission-state"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       Refs{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"exit", "restart"}, Refs{"allow-exit", "allow-restart"}},
      {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, Refs{"allow-open"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       Refs{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
}

std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

CommandPermission permission(std::string id, std::vector<std::string> allowed = {},
                             std::vector<std::string> denied = {}) {
  CommandPermission p;
  p.identifier = std::move(id);
  p.allowedCommands = std::move(allowed);
  p.deniedCommands = std::move(denied);
  return p;
}

void put(PermissionManifest& m, CommandPermission p) {
  std::string id = p.identifier;
  m.permissions.insert_or_assign(std::move(id), std::move(p));
}

// One "allow-" and one "deny-" permission for each command.
PermissionManifest pairedManifest(const Names& commands) {
  PermissionManifest m;
  for (auto c : commands) {
    put(m, permission(allow_permission_id(c), {std::string(c)}));
    put(m, permission(deny_permission_id(c), {}, {std::string(c)}));
  }
  return m;
}

PermissionManifest fromSpec(const ModuleSpec& spec) {
  PermissionManifest m = pairedManifest(spec.commands);
  if (spec.defaultSet) {
    PermissionSet set{.identifier = "default", .description = "", .permissions = {}};
    set.permissions = *spec.defaultSet;
    m.defaultSet = std::move(set);
  }
  return m;
}

// An alias permission: allows (or denies) a command under another name.
CommandPermission alias(std::string id, std::string_view command, bool allow) {
  std::vector<std::string> one{std::string(command)};
  return allow ? permission(std::move(id), std::move(one))
               : permission(std::move(id), {}, std::move(one));
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

std::string scopeText(const std::vector<base::json::Value>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += entries[i].dump(-1, ' ', false, base::json::Value::error_handler_t::replace);
  }
  return out + "]";
}

}  // namespace

const std::vector<std::string_view>& app_manifest_commands() { return kAppCommands; }

std::string allow_permission_id(std::string_view command) { return "allow-" + hyphenated(command); }

std::string deny_permission_id(std::string_view command) { return "deny-" + hyphenated(command); }

ManifestMap build_permission_manifests() {
  ManifestMap map;
  map.insert_or_assign(std::string(kAppManifest), pairedManifest(kAppCommands));
  for (const auto& spec : coreSpecs()) map.insert_or_assign(std::string(spec.key), fromSpec(spec));
  return map;
}

void add_plugin_manifests(ManifestMap& map) {
  for (const auto& spec : pluginSpecs()) {
    PermissionManifest m = fromSpec(spec);
    if (spec.key == "dialog") {
      put(m, alias("allow-ask", "message", true));
      put(m, alias("allow-confirm", "message", true));
      put(m, alias("deny-ask", "message", false));
      put(m, alias("deny-confirm", "message", false));
    } else if (spec.key == "opener") {
      // The opener's default address scope; no grant of this program uses it.
      CommandPermission urls = permission("allow-default-urls");
      urls.allowedScope = std::vector<base::json::Value>{
          {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
      put(m, std::move(urls));
    }
    map.insert_or_assign(std::string(spec.key), std::move(m));
  }
}

ManifestMap build_manifest_map() {
  ManifestMap map = build_permission_manifests();
  add_plugin_manifests(map);
  return map;
}

std::string command_name(std::string_view manifestKey, std::string_view command) {
  if (manifestKey == kAppManifest) return std::string(command);
  std::string_view module = manifestKey;
  if (module.starts_with("core:")) module.remove_prefix(5);
  return fmt::format("plugin:{}|{}", module, command);
}

std::string dump_manifests(const ManifestMap& map) {
  std::string out;
  for (const auto& [key, m] : map) {
    out += fmt::format("manifest {}\n", base::quote(key));
    if (m.defaultSet) {
      out +=
          fmt::format("  default {} {} {}\n", base::quote(m.defaultSet->identifier),
                      base::quote(m.defaultSet->description), listText(m.defaultSet->permissions));
    } else {
      out += "  default none\n";
    }
    if (m.scopeSchema) {
      out += "  scope schema " +
             m.scopeSchema->dump(-1, ' ', false, base::json::Value::error_handler_t::replace) +
             "\n";
    }
    for (const auto& [id, set] : m.permissionSets) {
      out += fmt::format("  set {} {}\n", base::quote(id), listText(set.permissions));
    }
    for (const auto& [id, p] : m.permissions) {
      out += fmt::format("  {} allow {} deny {}", id, listText(p.allowedCommands),
                         listText(p.deniedCommands));
      if (p.allowedScope) out += " scope-allow " + scopeText(*p.allowedScope);
      if (p.deniedScope) out += " scope-deny " + scopeText(*p.deniedScope);
      if (p.description) out += " description " + base::quote(*p.description);
      if (p.platforms) out += " platforms " + listText(*p.platforms);
      if (p.version != 0) out += fmt::format(" version {}", p.version);
      out += "\n";
    }
  }
  return out;
}

}  // namespace desktop::context
