#include "desktop/src/context/capabilities.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "desktop/src/context/built_in_config.h"

namespace desktop::context {

namespace {

using Names = std::vector<std::string_view>;

const Names kLocalOnly = {
    "boot_info",      "cloud_reachable", "mox_pet_activate",    "mox_pet_answer",  "mox_pet_ask",
    "mox_pet_broken", "mox_pet_focus",   "mox_pet_grab",        "mox_pet_hear",    "mox_pet_hush",
    "mox_pet_listen", "mox_pet_poke",    "mox_pet_ready",       "mox_pet_release", "mox_pet_room",
    "mox_pet_say",    "mox_pet_state",   "palette_copy",        "palette_dismiss", "palette_run",
    "palette_search", "voice_cancel",    "voice_install_model", "voice_start",     "voice_status",
    "voice_stop",
};

const Names kRemoteOnly = {
    "browser_back",   "browser_close",    "browser_forward", "browser_hide",  "browser_navigate",
    "browser_open",   "browser_rect",     "browser_reload",  "browser_show",  "check_app_updates",
    "clip_saved",     "open_desk_window", "quit_answered",   "quit_working",  "update_check",
    "update_install", "update_relaunch",  "update_set_auto", "update_status", "voice_transcribe",
};

const Names kShared = {
    "cloud_pairing_status", "companion_status",    "logout_provider",      "mox_pet_founder",
    "mox_pet_ring",         "open_vemora",         "pair_this_computer",   "pick_folder",
    "runner_fetch",         "runner_socket_close", "runner_socket_open",   "runner_socket_send",
    "runner_stream_close",  "runner_stream_open",  "start_provider_login",
};

const Names kUngranted = {"browser_close_all", "browser_eval", "voice_set_muted"};

[[noreturn]] void broken(const std::string& what) { throw ContextBuildError(what); }

struct Ref {
  std::string key;
  std::string id;
};

// "core:path:default" names "default" of "core:path"; a bare identifier stays in `home`.
Ref splitRef(std::string_view ref, std::string_view home) {
  size_t colon = ref.rfind(':');
  if (colon == std::string_view::npos) return {std::string(home), std::string(ref)};
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

struct Granted {
  std::string key;  // manifest of the permission
  const CommandPermission* permission;
};

void collect(const ManifestMap& manifests, std::string_view ref, std::string_view home, int depth,
             std::vector<Granted>& out) {
  if (depth > 8) broken(fmt::format("permission reference {} nests too deep", base::quote(ref)));
  Ref r = splitRef(ref, home);
  auto m = manifests.find(r.key);
  if (m == manifests.end()) {
    broken(fmt::format("permission reference {}: no manifest {}", base::quote(ref),
                       base::quote(r.key)));
  }
  const PermissionManifest& manifest = m->second;
  if (auto p = manifest.permissions.find(r.id); p != manifest.permissions.end()) {
    out.push_back({r.key, &p->second});
    return;
  }
  const PermissionSet* set = nullptr;
  if (auto s = manifest.permissionSets.find(r.id); s != manifest.permissionSets.end()) {
    set = &s->second;
  } else if (r.id == "default" && manifest.defaultSet) {
    set = &*manifest.defaultSet;
  }
  if (set == nullptr) {
    broken(fmt::format("permission reference {}: manifest {} has no such entry", base::quote(ref),
                       base::quote(r.key)));
  }
  for (const auto& inner : set->permissions) collect(manifests, inner, r.key, depth + 1, out);
}

LabelGlob glob(const std::string& pattern) {
  auto g = LabelGlob::compile(pattern);
  if (!g) broken(g.error().message());
  return std::move(*g);
}

std::vector<LabelGlob> globs(const std::vector<std::string>& patterns) {
  std::vector<LabelGlob> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) out.push_back(glob(p));
  return out;
}

// The grants one capability gives a command: one for local pages, one per address otherwise.
std::vector<CommandGrant> grantsOf(const Capability& cap) {
  std::vector<CommandGrant> out;
  if (cap.local) {
    out.push_back(CommandGrant{.local = true,
                               .remoteUrl = std::nullopt,
                               .windows = globs(cap.windows),
                               .webviews = globs(cap.webviews),
                               .scopeRef = std::nullopt});
    return out;
  }
  for (const auto& url : cap.remoteUrls) {
    auto pattern = AddressPattern::compile(url);
    if (!pattern) broken(pattern.error().message());
    out.push_back(CommandGrant{.local = false,
                               .remoteUrl = std::move(*pattern),
                               .windows = globs(cap.windows),
                               .webviews = globs(cap.webviews),
                               .scopeRef = std::nullopt});
  }
  return out;
}

void append(std::vector<base::json::Value>& to,
            const std::optional<std::vector<base::json::Value>>& from) {
  if (from) to.insert(to.end(), from->begin(), from->end());
}

std::vector<std::string> allowRefs(std::initializer_list<const Names*> lists) {
  std::vector<std::string> out;
  for (const Names* list : lists) {
    for (auto c : *list) out.push_back(allow_permission_id(c));
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& local_only_commands() { return kLocalOnly; }
const std::vector<std::string_view>& remote_only_commands() { return kRemoteOnly; }
const std::vector<std::string_view>& shared_commands() { return kShared; }
const std::vector<std::string_view>& ungranted_commands() { return kUngranted; }

bool is_development_web_base(std::string_view webBase) {
  auto page = parse_page_address(webBase);
  if (!page) return false;
  for (auto text : {kDevLocalhostPattern, kDevLoopbackPattern}) {
    auto pattern = AddressPattern::compile(text);
    if (pattern && pattern->matches(*page)) return true;
  }
  return false;
}

Capability local_capability() {
  Capability c;
  c.identifier = "local";
  c.local = true;
  c.windows = {"main", "mox", "palette"};
  c.permissions = allowRefs({&kLocalOnly, &kShared});
  c.permissions.insert(c.permissions.end(),
                       {"core:default", "notification:default", "opener:allow-open-url"});
  return c;
}

Capability remote_capability(std::string_view webBase) {
  Capability c;
  c.identifier = "remote";
  c.remoteUrls = {std::string(kHostedIdePattern), std::string(kSecondWebAppPattern)};
  if (is_development_web_base(webBase)) {
    c.remoteUrls.emplace_back(kDevLocalhostPattern);
    c.remoteUrls.emplace_back(kDevLoopbackPattern);
  }
  c.windows = {"desk-*", "main", "surface"};
  c.permissions = allowRefs({&kRemoteOnly, &kShared});
  c.permissions.insert(c.permissions.end(),
                       {"core:event:allow-listen", "core:event:allow-unlisten",
                        "opener:allow-open-url", "core:window:allow-start-dragging"});
  return c;
}

ResolvedTable resolve_command_table(const ManifestMap& manifests,
                                    const std::vector<Capability>& capabilities) {
  ResolvedTable table;
  for (const Capability& cap : capabilities) {
    std::vector<Granted> granted;
    for (const auto& ref : cap.permissions) collect(manifests, ref, kAppManifest, 0, granted);
    // A command reached twice within one capability still gets that capability's grants once.
    std::set<std::string> allowedSeen, deniedSeen;
    auto add = [&](std::map<std::string, std::vector<CommandGrant>>& into,
                   std::set<std::string>& seen, const std::string& name) {
      if (!seen.insert(name).second) return;
      auto& list = into[name];
      for (auto& g : grantsOf(cap)) list.push_back(std::move(g));
    };
    for (const Granted& g : granted) {
      for (const auto& c : g.permission->allowedCommands) {
        add(table.allowed, allowedSeen, command_name(g.key, c));
      }
      for (const auto& c : g.permission->deniedCommands) {
        add(table.denied, deniedSeen, command_name(g.key, c));
      }
      // No grant carries a scope reference, so a granted scope holds for its whole manifest.
      if (g.permission->allowedScope || g.permission->deniedScope) {
        ScopeSet& s = table.globalScopes[g.key];
        append(s.allow, g.permission->allowedScope);
        append(s.deny, g.permission->deniedScope);
      }
    }
  }
  return table;
}

ScopeSet scope_of(const ResolvedTable& table, std::string_view command) {
  ScopeSet out;
  auto add = [&](const ScopeSet& s) {
    out.allow.insert(out.allow.end(), s.allow.begin(), s.allow.end());
    out.deny.insert(out.deny.end(), s.deny.begin(), s.deny.end());
  };
  if (auto it = table.allowed.find(std::string(command)); it != table.allowed.end()) {
    for (const auto& g : it->second) {
      if (!g.scopeRef) continue;
      if (auto s = table.commandScopes.find(*g.scopeRef); s != table.commandScopes.end()) {
        add(s->second);
      }
    }
  }
  // "plugin:opener|open_url" belongs to the manifest "opener", "plugin:window|x" to "core:window".
  if (command.starts_with("plugin:")) {
    std::string_view rest = command.substr(7);
    std::string_view module = rest.substr(0, rest.find('|'));
    for (std::string key : {std::string(module), "core:" + std::string(module)}) {
      if (auto s = table.globalScopes.find(key); s != table.globalScopes.end()) add(s->second);
    }
  }
  return out;
}

}  // namespace desktop::context
