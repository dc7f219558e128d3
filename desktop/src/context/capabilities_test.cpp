#include "desktop/src/context/capabilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "desktop/src/context/built_in_config.h"

namespace desktop::context {
namespace {

constexpr std::string_view kCapsDevBase = "http://localhost:5199";

ResolvedTable tableFor(std::string_view webBase) {
  return resolve_command_table(build_manifest_map(),
                               {local_capability(), remote_capability(webBase)});
}

// The 64 commands of the program's IPC command table, as the dispatcher knows them.
const std::set<std::string> kIpcTable = {
    "companion_status",     "open_vemora",        "pair_this_computer",  "cloud_pairing_status",
    "start_provider_login", "logout_provider",    "palette_search",      "palette_run",
    "palette_dismiss",      "palette_copy",       "boot_info",           "cloud_reachable",
    "update_status",        "update_check",       "update_install",      "check_app_updates",
    "update_relaunch",      "update_set_auto",    "pick_folder",         "browser_open",
    "browser_rect",         "browser_show",       "browser_hide",        "browser_navigate",
    "browser_back",         "browser_forward",    "browser_reload",      "browser_eval",
    "browser_close",        "browser_close_all",  "runner_fetch",        "runner_stream_open",
    "runner_stream_close",  "runner_socket_open", "runner_socket_send",  "runner_socket_close",
    "voice_status",         "voice_set_muted",    "voice_start",         "voice_cancel",
    "voice_stop",           "voice_transcribe",   "voice_install_model", "mox_pet_ready",
    "mox_pet_broken",       "mox_pet_ask",        "mox_pet_listen",      "mox_pet_hear",
    "mox_pet_say",          "mox_pet_hush",       "mox_pet_room",        "mox_pet_focus",
    "mox_pet_grab",         "mox_pet_release",    "mox_pet_poke",        "mox_pet_state",
    "mox_pet_founder",      "mox_pet_ring",       "mox_pet_answer",      "mox_pet_activate",
    "open_desk_window",     "clip_saved",         "quit_answered",       "quit_working",
};

TEST(CommandTable, OwnManifestAndUngrantedMakeTheIpcTable) {
  ASSERT_EQ(kIpcTable.size(), 64u);
  std::set<std::string> names(app_manifest_commands().begin(), app_manifest_commands().end());
  for (auto c : ungranted_commands()) EXPECT_TRUE(names.emplace(c).second) << c;
  EXPECT_EQ(names, kIpcTable);

  std::set<std::string> lists;
  for (const auto* l : {&local_only_commands(), &remote_only_commands(), &shared_commands()}) {
    for (auto c : *l) EXPECT_TRUE(lists.emplace(c).second) << c << " in two lists";
  }
  EXPECT_EQ(local_only_commands().size(), 26u);
  EXPECT_EQ(remote_only_commands().size(), 20u);
  EXPECT_EQ(shared_commands().size(), 15u);
  EXPECT_EQ(lists,
            std::set<std::string>(app_manifest_commands().begin(), app_manifest_commands().end()));
}

struct Forms {
  size_t own = 0, shell = 0;
  std::map<std::string, size_t> shapes;  // "L", "R", "LR" -> entries
  size_t windowPatterns = 0, addressPatterns = 0;
};

std::string shape(const std::vector<CommandGrant>& grants) {
  bool local = std::any_of(grants.begin(), grants.end(), [](auto& g) { return g.local; });
  bool remote = std::any_of(grants.begin(), grants.end(), [](auto& g) { return !g.local; });
  return std::string(local ? "L" : "") + (remote ? "R" : "");
}

Forms formsOf(const ResolvedTable& t) {
  Forms f;
  for (const auto& [name, grants] : t.allowed) {
    (name.starts_with("plugin:") ? f.shell : f.own)++;
    f.shapes[(name.starts_with("plugin:") ? "shell " : "own ") + shape(grants)]++;
    for (const auto& g : grants) {
      f.windowPatterns += g.windows.size();
      if (g.remoteUrl) f.addressPatterns++;
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scopeRef.has_value());
      EXPECT_EQ(g.local, !g.remoteUrl.has_value());
    }
  }
  return f;
}

TEST(CommandTable, CountsWithTheDevelopmentWebBase) {
  ResolvedTable t = tableFor(kCapsDevBase);
  EXPECT_TRUE(t.ownManifest);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.commandScopes.empty());
  EXPECT_TRUE(t.globalScopes.empty());
  ASSERT_EQ(t.allowed.size(), 171u);
  Forms f = formsOf(t);
  EXPECT_EQ(f.own, 61u);
  EXPECT_EQ(f.shell, 110u);
  EXPECT_EQ(f.shapes, (std::map<std::string, size_t>{{"own L", 26},
                                                     {"own R", 20},
                                                     {"own LR", 15},
                                                     {"shell L", 106},
                                                     {"shell LR", 3},
                                                     {"shell R", 1}}));
  EXPECT_EQ(f.windowPatterns, 918u);
  EXPECT_EQ(f.addressPatterns, 156u);

  // 1, 4 and 5 grants per form, the local grant first, the addresses in their order.
  for (const auto& [name, grants] : t.allowed) {
    std::string s = shape(grants);
    ASSERT_EQ(grants.size(), s == "L" ? 1u : s == "R" ? 4u : 5u) << name;
    size_t r = s == "LR" ? 1 : 0;
    if (s != "R") {
      EXPECT_TRUE(grants[0].local);
      ASSERT_EQ(grants[0].windows.size(), 3u);
      EXPECT_EQ(grants[0].windows[0].text(), "main");
      EXPECT_EQ(grants[0].windows[1].text(), "mox");
      EXPECT_EQ(grants[0].windows[2].text(), "palette");
    }
    if (s == "L") continue;
    std::vector<std::string> urls;
    for (size_t i = r; i < grants.size(); ++i) {
      urls.push_back(grants[i].remoteUrl->text());
      ASSERT_EQ(grants[i].windows.size(), 3u);
      EXPECT_EQ(grants[i].windows[0].text(), "desk-*");
      EXPECT_EQ(grants[i].windows[1].text(), "main");
      EXPECT_EQ(grants[i].windows[2].text(), "surface");
    }
    EXPECT_EQ(urls,
              (std::vector<std::string>{"https://app.vemora.app/*", "https://vemora.app/*",
                                        "http://localhost:5199/*", "http://127.0.0.1:5199/*"}))
        << name;
  }
}

TEST(CommandTable, WithoutDevelopmentWebBaseTheDevelopmentAddressesAreLeftOut) {
  for (std::string_view base :
       {std::string_view(kDefaultWebBase), std::string_view(""),
        std::string_view("http://localhost:5173"), std::string_view("https://localhost:5199"),
        std::string_view("http://user@localhost:5199")}) {
    ResolvedTable t = tableFor(base);
    ASSERT_EQ(t.allowed.size(), 171u) << base;
    Forms f = formsOf(t);
    EXPECT_EQ(f.addressPatterns, 78u) << base;  // 140 / 2 + 16 / 2
    EXPECT_EQ(t.allowed.at("runner_fetch").size(), 3u);
    EXPECT_EQ(t.allowed.at("update_status").size(), 2u);
    EXPECT_EQ(t.allowed.at("boot_info").size(), 1u);
  }
}

TEST(CommandTable, DevelopmentWebBases) {
  for (std::string_view b : {"http://localhost:5199", "http://localhost:5199/",
                             "http://127.0.0.1:5199/ide?x=1", "HTTP://LOCALHOST:5199"}) {
    EXPECT_TRUE(is_development_web_base(b)) << b;
  }
  for (std::string_view b :
       {"https://app.vemora.app", "http://localhost:5198", "https://127.0.0.1:5199",
        "http://[::1]:5199", "http://a@localhost:5199", "localhost:5199", ""}) {
    EXPECT_FALSE(is_development_web_base(b)) << b;
  }
}

TEST(CommandTable, ShellEntries) {
  ResolvedTable t = tableFor(kCapsDevBase);
  std::vector<std::string> remote;
  for (const auto& [name, grants] : t.allowed) {
    if (name.starts_with("plugin:") && shape(grants) != "L") remote.push_back(name);
  }
  EXPECT_EQ(remote,
            (std::vector<std::string>{"plugin:event|listen", "plugin:event|unlisten",
                                      "plugin:opener|open_url", "plugin:window|start_dragging"}));
  EXPECT_EQ(shape(t.allowed.at("plugin:window|start_dragging")), "R");
  for (std::string_view n :
       {"plugin:app|shell_version", "plugin:event|emit", "plugin:event|emit_to",
        "plugin:notification|notify", "plugin:window|title", "plugin:menu|new",
        "plugin:tray|set_visible", "plugin:resources|close", "plugin:path|join",
        "plugin:webview|get_all_webviews"}) {
    ASSERT_TRUE(t.allowed.contains(std::string(n))) << n;
    EXPECT_EQ(shape(t.allowed.at(std::string(n))), "L") << n;
  }
  for (std::string_view n :
       {"plugin:shell|open", "plugin:process|exit", "plugin:window|set_size",
        "plugin:webview|create_webview", "plugin:app|app_hide", "plugin:opener|open_path",
        "plugin:dialog|message", "plugin:updater|check", "plugin:autostart|enable",
        "plugin:deep-link|get_current", "plugin:global-shortcut|register",
        "plugin:core:window|title", "browser_eval", "browser_close_all", "voice_set_muted",
        "Boot_info", "boot_info "}) {
    EXPECT_FALSE(t.allowed.contains(std::string(n))) << n;
  }
  std::map<std::string, size_t> perGroup;
  for (const auto& [name, grants] : t.allowed) {
    if (!name.starts_with("plugin:")) continue;
    perGroup[name.substr(7, name.find('|') - 7)]++;
  }
  EXPECT_EQ(perGroup, (std::map<std::string, size_t>{{"app", 8},
                                                     {"event", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"notification", 16},
                                                     {"opener", 1},
                                                     {"path", 8},
                                                     {"resources", 1},
                                                     {"tray", 12},
                                                     {"webview", 4},
                                                     {"window", 29}}));
}

TEST(CommandTable, SameOnEveryConstruction) {
  ResolvedTable a = tableFor(kCapsDevBase), b = tableFor(kCapsDevBase);
  std::vector<std::string> na, nb;
  for (const auto& [n, g] : a.allowed) na.push_back(n);
  for (const auto& [n, g] : b.allowed) nb.push_back(n);
  EXPECT_EQ(na, nb);
}

TEST(CommandTable, BrokenCapabilitiesStopTheBuild) {
  ManifestMap map = build_manifest_map();
  auto with = [](auto change) {
    Capability c = local_capability();
    change(c);
    return std::vector<Capability>{c};
  };
  EXPECT_THROW(resolve_command_table(
                   map, with([](Capability& c) { c.permissions = {"allow-no-such-command"}; })),
               ContextBuildError);
  EXPECT_THROW(
      resolve_command_table(map, with([](Capability& c) { c.permissions = {"nowhere:default"}; })),
      ContextBuildError);
  EXPECT_THROW(resolve_command_table(map, with([](Capability& c) { c.windows = {"desk-?"}; })),
               ContextBuildError);
  EXPECT_THROW(resolve_command_table(map, with([](Capability& c) {
                                       c.local = false;
                                       c.remoteUrls = {"https://*.vemora.app/*"};
                                     })),
               ContextBuildError);
}

TEST(CommandTable, DenyAndScopeGrantsLandInTheirMaps) {
  ManifestMap map = build_manifest_map();
  Capability c = local_capability();
  c.permissions = {"deny-boot-info", "opener:default"};
  ResolvedTable t = resolve_command_table(map, {c});
  EXPECT_TRUE(t.denied.contains("boot_info"));
  ASSERT_TRUE(t.globalScopes.contains("opener"));
  EXPECT_EQ(t.globalScopes.at("opener").allow.size(), 4u);
  EXPECT_EQ(scope_of(t, "plugin:opener|open_url").allow.size(), 4u);
  EXPECT_TRUE(scope_of(t, "plugin:event|listen").allow.empty());
  EXPECT_TRUE(scope_of(tableFor(kCapsDevBase), "plugin:opener|open_url").allow.empty());
}

}  // namespace
}  // namespace desktop::context
