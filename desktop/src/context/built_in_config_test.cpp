#include "desktop/src/context/built_in_config.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/proc/process.h"
#include "desktop/src/context/built_in_config_digest.h"

namespace desktop::context {
namespace {

TEST(BuiltInConfig, Identity) {
  BuiltInConfig c = built_in_config();
  EXPECT_EQ(c.productName, "Vemora");
  EXPECT_EQ(c.version, "0.7.84");
  EXPECT_EQ(c.identifier, "com.vemora.desktop");
  EXPECT_FALSE(c.mainBinaryName.has_value());
  EXPECT_FALSE(c.schema.has_value());
}

TEST(BuiltInConfig, ThreeWindowsInOrder) {
  BuiltInConfig c = built_in_config();
  ASSERT_EQ(c.windows.size(), 3u);
  const WindowSpec& m = c.windows[0];
  const WindowSpec& p = c.windows[1];
  const WindowSpec& x = c.windows[2];
  struct Row {
    const WindowSpec& w;
    const char *label, *url, *title;
    double width, height;
  };
  for (const Row& r : {Row{m, "main", "index.html", "Vemora", 1280, 820},
                       Row{p, "palette", "palette.html", "Vemora palette", 720, 540},
                       Row{x, "mox", "mox.html", "MOX", 116, 116}}) {
    EXPECT_EQ(r.w.label, r.label);
    EXPECT_EQ(r.w.url, r.url);
    EXPECT_EQ(r.w.title, r.title);
    EXPECT_EQ(r.w.width, r.width) << r.label;
    EXPECT_EQ(r.w.height, r.height) << r.label;
    EXPECT_TRUE(r.w.create) << r.label;
    EXPECT_TRUE(r.w.focusable && r.w.minimizable && r.w.closable) << r.label;
    EXPECT_FALSE(r.w.maxWidth || r.w.maxHeight || r.w.x || r.w.y) << r.label;
    EXPECT_FALSE(r.w.fullscreen || r.w.maximized || r.w.alwaysOnBottom ||
                 r.w.visibleOnAllWorkspaces || r.w.contentProtected || r.w.incognito ||
                 r.w.zoomHotkeysEnabled || r.w.browserExtensionsEnabled || r.w.useHttpsScheme ||
                 r.w.javascriptDisabled)
        << r.label;
    EXPECT_TRUE(r.w.allowLinkPreview && r.w.generalAutofillEnabled) << r.label;
    EXPECT_FALSE(r.w.theme || r.w.backgroundColor || r.w.userAgent || r.w.devtools ||
                 r.w.dataDirectory || r.w.proxyUrl || r.w.parent)
        << r.label;
  }
  EXPECT_EQ(m.minWidth, 900);
  EXPECT_EQ(m.minHeight, 600);
  EXPECT_FALSE(p.minWidth || p.minHeight || x.minWidth || x.minHeight);

  // The switches table, one row per switch: main, palette, mox.
  struct Switch {
    const char* name;
    bool WindowSpec::*member;
    bool main, palette, mox;
  };
  const Switch switches[] = {
      {"visible", &WindowSpec::visible, true, false, false},
      {"center", &WindowSpec::center, true, true, false},
      {"focus", &WindowSpec::focus, true, true, false},
      {"resizable", &WindowSpec::resizable, true, false, false},
      {"maximizable", &WindowSpec::maximizable, true, true, false},
      {"decorations", &WindowSpec::decorations, true, false, false},
      {"transparent", &WindowSpec::transparent, false, true, true},
      {"shadow", &WindowSpec::shadow, true, true, false},
      {"alwaysOnTop", &WindowSpec::alwaysOnTop, false, true, true},
      {"skipTaskbar", &WindowSpec::skipTaskbar, false, true, true},
      {"dragDropEnabled", &WindowSpec::dragDropEnabled, false, true, false},
      {"acceptFirstMouse", &WindowSpec::acceptFirstMouse, false, true, true},
      {"hiddenTitle", &WindowSpec::hiddenTitle, true, false, false},
  };
  for (const Switch& s : switches) {
    EXPECT_EQ(m.*s.member, s.main) << "main " << s.name;
    EXPECT_EQ(p.*s.member, s.palette) << "palette " << s.name;
    EXPECT_EQ(x.*s.member, s.mox) << "mox " << s.name;
  }
  EXPECT_EQ(m.titleBarStyle, TitleBarStyle::overlay);
  EXPECT_EQ(p.titleBarStyle, TitleBarStyle::visible);
  EXPECT_EQ(x.titleBarStyle, TitleBarStyle::visible);
}

TEST(BuiltInConfig, SecurityAndSwitches) {
  BuiltInConfig c = built_in_config();
  EXPECT_EQ(c.security.csp,
            "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost");
  EXPECT_EQ(c.security.csp.size(), 155u);
  EXPECT_FALSE(c.security.devCsp.has_value());
  EXPECT_FALSE(c.security.freezePrototype);
  EXPECT_TRUE(c.security.cspExemptDirectives.empty());
  EXPECT_FALSE(c.security.assetProtocolEnabled);
  EXPECT_TRUE(c.security.assetProtocolScope.empty());
  EXPECT_EQ(c.security.pattern, PagePattern::direct);
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_FALSE(c.security.headers.has_value());

  EXPECT_TRUE(c.app.withGlobalScript);
  EXPECT_TRUE(c.app.macosPrivateApi);
  EXPECT_FALSE(c.app.enableGtkAppId);
  EXPECT_FALSE(c.app.trayIcon.has_value());

  EXPECT_EQ(c.build.frontendDist, "../ui");
  EXPECT_FALSE(c.build.devUrl || c.build.beforeDevCommand || c.build.beforeBuildCommand ||
               c.build.beforeBundleCommand || c.build.features);
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.externalBin, std::vector<std::string>{"binaries/fh-runner"});
}

TEST(BuiltInConfig, PluginSettings) {
  BuiltInConfig c = built_in_config();
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["vemora"]}})");
  const auto& updater = c.plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string endpoint = updater.at("endpoints")[0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/desktop/latest.json"));
  std::string pubkey = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  auto file = base::base64Decode(pubkey);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key "));
}

TEST(BuiltInConfig, SameOnEveryBuild) {
  BuiltInConfig c = built_in_config();
  EXPECT_FALSE(c.security.devCsp.has_value());
  base::proc::Command cmd;
  cmd.argv = {OTHER_BUILD_BIN};
  cmd.stdoutMode = base::proc::Output::kCapture;
  auto other = base::proc::run(base::Context::background(), std::move(cmd));
  ASSERT_TRUE(other.ok()) << other.status.error().message();
  EXPECT_EQ(other.stdoutText, built_in_config_digest(c));
}

TEST(ProgramInfo, FromTheConfiguration) {
  ProgramInfo info = program_info(built_in_config());
  EXPECT_EQ(info.name, "Vemora");
  EXPECT_EQ(info.version, (SemVer{0, 7, 84, {}, {}}));
  EXPECT_EQ(to_string(info.version), "0.7.84");
  EXPECT_EQ(info.authors, "Vemora");
  EXPECT_EQ(info.description, "Local Vemora bridge for browser IDE and AI provider CLIs");
  EXPECT_EQ(info.packageName, "vemora");
}

TEST(ProgramInfo, BadVersionStopsTheConstruction) {
  BuiltInConfig c = built_in_config();
  c.version = "0.7";
  EXPECT_THROW(program_info(c), ContextBuildError);
}

TEST(ParseSemver, Table) {
  struct Good {
    const char* text;
    SemVer want;
  };
  const Good good[] = {
      {"0.7.84", {0, 7, 84, {}, {}}},
      {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
      {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
      {"1.0.0-x-y.z+b.01-c", {1, 0, 0, {"x-y", "z"}, {"b", "01-c"}}},
      {"10.20.30+meta", {10, 20, 30, {}, {"meta"}}},
      {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, {}, {}}},
  };
  for (const Good& g : good) {
    auto v = parse_semver(g.text);
    ASSERT_TRUE(v.has_value()) << g.text << ": " << v.error().message();
    EXPECT_EQ(*v, g.want) << g.text;
    EXPECT_EQ(to_string(*v), g.text);
  }
  const char* bad[] = {"",           "0.7",    "0.7.84.1",  "01.2.3",
                       "1.02.3",     "1.2.03", "1.2.3-",    "1.2.3-01",
                       "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "v1.2.3",
                       "1.2.x",      " 1.2.3", "1.2.-3",    "18446744073709551616.0.0"};
  for (const char* b : bad) {
    auto v = parse_semver(b);
    ASSERT_FALSE(v.has_value()) << b;
    EXPECT_TRUE(v.error().message().starts_with("invalid semantic version")) << b;
  }
}

TEST(UpdaterSettings, DefaultsAreValid) {
  auto s = updater_settings_from_env(base::Environment());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->endpoint, default_updater_settings().endpoint);
  EXPECT_EQ(s->pubkey, default_updater_settings().pubkey);
  base::Environment empty{{std::string(kUpdateEndpointVar), ""},
                          {std::string(kUpdatePubkeyVar), ""}};
  EXPECT_EQ(updater_settings_from_env(empty)->endpoint, default_updater_settings().endpoint);
}

TEST(UpdaterSettings, FromTheEnvironment) {
  std::string key = base::base64Encode(
      "untrusted comment: minisign public key 0011223344556677\n" +
      base::base64Encode("Ed" + std::string(8, '\x01') + std::string(32, '\x02')) + "\n");
  struct Case {
    const char* endpoint;
    std::string pubkey;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://updates.example.test/desktop/latest.json", key, nullptr},
      {"http://127.0.0.1:4321/desktop/latest.json", key, nullptr},
      {"http://[::1]:4321/desktop/latest.json", key, nullptr},
      {"http://localhost:4321/desktop/latest.json", key, nullptr},
      {"http://updates.example.test/desktop/latest.json", key, "must be an https address"},
      // A name that only begins like the loopback address is not a loopback host.
      {"http://127.0.0.1.example.test/desktop/latest.json", key, "is not an absolute address"},
      {"ftp://updates.example.test/latest.json", key, "must be an https address"},
      {"/desktop/latest.json", key, "is not an absolute address"},
      {"https:///desktop/latest.json", key, "has no host"},
      {"https://u.example.test/l.json", "not base64!", "VEMORA_UPDATE_PUBKEY is not"},
      {"https://u.example.test/l.json", base::base64Encode("just one line\n"),
       "VEMORA_UPDATE_PUBKEY is not"},
      {"https://u.example.test/l.json",
       base::base64Encode("untrusted comment: x\n" +
                          base::base64Encode("Ed" + std::string(10, 'k')) + "\n"),
       "VEMORA_UPDATE_PUBKEY is not"},
  };
  for (const Case& c : cases) {
    auto s = updater_settings_from_env(
        {{std::string(kUpdateEndpointVar), c.endpoint}, {std::string(kUpdatePubkeyVar), c.pubkey}});
    if (c.error == nullptr) {
      ASSERT_TRUE(s.has_value()) << c.endpoint << ": " << s.error().message();
      EXPECT_EQ(s->endpoint, c.endpoint);
      EXPECT_EQ(s->pubkey, c.pubkey);
      BuiltInConfig cfg = built_in_config(*s);
      EXPECT_EQ(cfg.plugins.at("updater").at("endpoints")[0], c.endpoint);
      EXPECT_EQ(cfg.plugins.at("updater").at("pubkey"), c.pubkey);
    } else {
      ASSERT_FALSE(s.has_value()) << c.endpoint;
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
      // The value itself never appears in the error.
      EXPECT_EQ(s.error().message().find(c.pubkey), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace desktop::context
