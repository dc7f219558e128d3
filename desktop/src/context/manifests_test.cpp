#include "desktop/src/context/manifests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/golden.h"

namespace desktop::context {
namespace {

size_t permissionCount(const ManifestMap& map) {
  size_t n = 0;
  for (const auto& [key, m] : map) n += m.permissions.size();
  return n;
}

TEST(Manifests, TwelveThenTwenty) {
  ManifestMap core = build_permission_manifests();
  std::vector<std::string> keys;
  for (const auto& [k, m] : core) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"__app-acl__", "autostart", "core", "core:app", "core:event",
                                      "core:image", "core:menu", "core:path", "core:resources",
                                      "core:tray", "core:webview", "core:window"}));
  EXPECT_EQ(permissionCount(core), 454u);

  ManifestMap all = build_manifest_map();
  EXPECT_EQ(all.size(), 20u);
  for (std::string_view k : {"deep-link", "dialog", "global-shortcut", "notification", "opener",
                             "process", "shell", "updater"}) {
    EXPECT_TRUE(all.contains(std::string(k))) << k;
  }
}

struct CountCase {
  std::string_view key;
  size_t permissions;
  std::optional<size_t> defaultSet;  // none: no default set
};

class ManifestCounts : public testing::TestWithParam<CountCase> {};

TEST_P(ManifestCounts, PermissionsAndDefaultSet) {
  const auto& c = GetParam();
  static const ManifestMap map = build_manifest_map();
  const PermissionManifest& m = map.at(std::string(c.key));
  EXPECT_EQ(m.permissions.size(), c.permissions);
  ASSERT_EQ(m.defaultSet.has_value(), c.defaultSet.has_value());
  if (m.defaultSet) {
    EXPECT_EQ(m.defaultSet->identifier, "default");
    EXPECT_EQ(m.defaultSet->description, "");
    EXPECT_EQ(m.defaultSet->permissions.size(), *c.defaultSet);
  }
  EXPECT_FALSE(m.scopeSchema.has_value());
  EXPECT_TRUE(m.permissionSets.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Index, ManifestCounts,
    testing::Values(CountCase{"__app-acl__", 122, std::nullopt}, CountCase{"autostart", 6, 3},
                    CountCase{"core", 0, 9}, CountCase{"core:app", 30, 8},
                    CountCase{"core:event", 8, 4}, CountCase{"core:image", 10, 5},
                    CountCase{"core:menu", 44, 22}, CountCase{"core:path", 16, 8},
                    CountCase{"core:resources", 2, 1}, CountCase{"core:tray", 24, 12},
                    CountCase{"core:webview", 36, 4}, CountCase{"core:window", 156, 28},
                    CountCase{"deep-link", 8, 1}, CountCase{"dialog", 10, 3},
                    CountCase{"global-shortcut", 10, 0}, CountCase{"notification", 32, 16},
                    CountCase{"opener", 7, 3}, CountCase{"process", 4, 2},
                    CountCase{"shell", 10, 1}, CountCase{"updater", 8, 4}));

TEST(Manifests, PairingRule) {
  ManifestMap map = build_manifest_map();
  const auto& app = map.at("__app-acl__").permissions;
  const auto& allow = app.at("allow-boot-info");
  EXPECT_EQ(allow.allowedCommands, std::vector<std::string>{"boot_info"});
  EXPECT_TRUE(allow.deniedCommands.empty());
  const auto& deny = app.at("deny-boot-info");
  EXPECT_TRUE(deny.allowedCommands.empty());
  EXPECT_EQ(deny.deniedCommands, std::vector<std::string>{"boot_info"});
  EXPECT_EQ(app.at("deny-voice-stop").deniedCommands, std::vector<std::string>{"voice_stop"});
  for (std::string_view id :
       {"allow-mox-pet-hear", "deny-mox-pet-broken", "allow-check-app-updates", "allow-open-vemora",
        "allow-runner-socket-close", "deny-runner-socket-close", "allow-cloud-pairing-status",
        "deny-cloud-pairing-status", "allow-mox-pet-ask"}) {
    EXPECT_TRUE(app.contains(std::string(id))) << id;
  }
  EXPECT_EQ(allow_permission_id("runner_socket_close"), "allow-runner-socket-close");
  EXPECT_EQ(deny_permission_id("a_b_c"), "deny-a-b-c");

  // Every allow- sorts before every deny-, and (outside the two alias cases) each names one
  // command in exactly one list.
  for (const auto& [key, m] : map) {
    bool sawDeny = false;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description.has_value());
      EXPECT_FALSE(p.platforms.has_value());
      EXPECT_EQ(p.version, 0u);
      if (id.starts_with("deny-")) sawDeny = true;
      if (id.starts_with("allow-")) {
        EXPECT_FALSE(sawDeny) << key << " " << id;
      }
      if (id == "allow-default-urls") continue;
      bool allowing = id.starts_with("allow-");
      EXPECT_EQ(p.allowedCommands.size(), allowing ? 1u : 0u) << key << " " << id;
      EXPECT_EQ(p.deniedCommands.size(), allowing ? 0u : 1u) << key << " " << id;
    }
  }
}

TEST(Manifests, CommandsWithoutPermission) {
  ManifestMap map = build_manifest_map();
  for (const auto& [key, m] : map) {
    for (const auto& [id, p] : m.permissions) {
      for (const auto* list : {&p.allowedCommands, &p.deniedCommands}) {
        for (const auto& c : *list) {
          EXPECT_NE(c, "browser_eval");
          EXPECT_NE(c, "browser_close_all");
          EXPECT_NE(c, "voice_set_muted");
        }
      }
    }
  }
  std::set<std::string_view> app(app_manifest_commands().begin(), app_manifest_commands().end());
  EXPECT_EQ(app.size(), 61u);
  EXPECT_TRUE(std::is_sorted(app_manifest_commands().begin(), app_manifest_commands().end()));
}

TEST(Manifests, DefaultSetsAndExceptions) {
  ManifestMap map = build_manifest_map();
  EXPECT_EQ(map.at("core").defaultSet->permissions,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(map.at("core:window").defaultSet->permissions.front(), "allow-get-all-windows");
  EXPECT_EQ(map.at("core:window").defaultSet->permissions.back(), "allow-internal-toggle-maximize");
  EXPECT_TRUE(map.at("global-shortcut").defaultSet->permissions.empty());

  const auto& dialog = map.at("dialog").permissions;
  for (std::string_view id : {"allow-ask", "allow-confirm"}) {
    EXPECT_EQ(dialog.at(std::string(id)).allowedCommands, std::vector<std::string>{"message"});
  }
  for (std::string_view id : {"deny-ask", "deny-confirm"}) {
    EXPECT_EQ(dialog.at(std::string(id)).deniedCommands, std::vector<std::string>{"message"});
  }

  const auto& urls = map.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowedCommands.empty());
  EXPECT_TRUE(urls.deniedCommands.empty());
  ASSERT_TRUE(urls.allowedScope.has_value());
  ASSERT_EQ(urls.allowedScope->size(), 4u);
  EXPECT_EQ((*urls.allowedScope)[0].at("url"), "mailto:*");
  EXPECT_EQ((*urls.allowedScope)[3].at("url"), "https://*");
  EXPECT_FALSE(urls.deniedScope.has_value());
}

TEST(Manifests, CommandNames) {
  EXPECT_EQ(command_name("__app-acl__", "boot_info"), "boot_info");
  EXPECT_EQ(command_name("core:window", "start_dragging"), "plugin:window|start_dragging");
  EXPECT_EQ(command_name("notification", "notify"), "plugin:notification|notify");
  EXPECT_EQ(command_name("deep-link", "get_current"), "plugin:deep-link|get_current");
}

// The whole map against the kept dump. After a deliberate change, write the new dump with
// VEMORA_UPDATE_GOLDEN=1 and review the difference.
TEST(Manifests, GoldenDump) {
  std::string path = std::string(SOURCE_ROOT) + "/desktop/src/context/manifests_golden.txt";
  std::string dump = dump_manifests(build_manifest_map());
  if (testsupport::updateGolden()) {
    std::ofstream(path, std::ios::binary) << dump;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(dump, kept.str());
  EXPECT_EQ(dump_manifests(build_manifest_map()), dump);  // the same on every construction
}

}  // namespace
}  // namespace desktop::context
