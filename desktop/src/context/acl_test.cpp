#include "desktop/src/context/acl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace desktop::context {
namespace {

constexpr std::string_view kPageOrigin = "vemora-page://localhost";
constexpr std::string_view kDevBase = "http://localhost:5199";
constexpr std::string_view kConsole = "vemora-page://localhost/index.html";
constexpr std::string_view kPalettePage = "vemora-page://localhost/palette.html";
constexpr std::string_view kMoxPage = "vemora-page://localhost/mox.html";
constexpr std::string_view kIde =
    "https://app.vemora.app/#runner=127.0.0.1:7681&token=0123abcd&shell=desktop";

std::shared_ptr<const AccessCheck> checkFor(std::string_view webBase) {
  auto c = AccessCheck::make(build_access_tables(webBase), kPageOrigin);
  if (!c) throw std::runtime_error(c.error().message());
  return *c;
}

const AccessCheck& devCheck() {
  static auto c = checkFor(kDevBase);
  return *c;
}

const AccessCheck& defaultCheck() {
  static auto c = checkFor(kDefaultWebBase);
  return *c;
}

struct Row {
  std::string_view what;
  bool devBase;
  std::string_view window;
  std::string_view url;
  std::string_view command;
  bool admitted;
  std::string_view webview = {};  // empty: the window's own view
  bool topFrame = true;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.what; }

class Admission : public testing::TestWithParam<Row> {};

TEST_P(Admission, Decides) {
  const Row& r = GetParam();
  const AccessCheck& acl = r.devBase ? devCheck() : defaultCheck();
  Caller caller{.windowLabel = r.window,
                .webviewLabel = r.webview.empty() ? r.window : r.webview,
                .pageUrl = r.url,
                .topFrame = r.topFrame};
  auto got = acl.check(r.command, caller);
  EXPECT_EQ(got.has_value(), r.admitted) << r.what;
  if (!got) {
    EXPECT_EQ(got.error(), "Command " + std::string(r.command) + " not allowed by ACL") << r.what;
  }
}

constexpr bool Dev = true;
constexpr bool Prod = false;

INSTANTIATE_TEST_SUITE_P(
    Table, Admission,
    testing::Values(
        // Local and remote pages in the main window.
        Row{"console boot_info", Dev, "main", kConsole, "boot_info", true},
        Row{"IDE boot_info", Dev, "main", kIde, "boot_info", false},
        Row{"IDE update_status", Dev, "main", kIde, "update_status", true},
        Row{"IDE update_status, default base", Prod, "main", kIde, "update_status", true},
        Row{"console update_status", Dev, "main", kConsole, "update_status", false},
        Row{"console runner_fetch", Prod, "main", kConsole, "runner_fetch", true},
        Row{"IDE runner_fetch", Prod, "main", kIde, "runner_fetch", true},
        Row{"IDE on its default port", Prod, "main", "https://app.vemora.app:443/x", "runner_fetch",
            true},
        Row{"second web app", Prod, "main", "https://vemora.app/notes", "companion_status", true},
        Row{"second web app in a desk", Prod, "desk-4", "https://vemora.app/", "open_vemora", true},
        Row{"IDE in surface", Prod, "surface", kIde, "update_status", true},
        Row{"IDE in palette", Prod, "palette", kIde, "runner_fetch", false},
        Row{"IDE in mox", Prod, "mox", kIde, "mox_pet_ring", false},
        Row{"IDE at another port", Prod, "main", "https://app.vemora.app:8443/", "runner_fetch",
            false},
        Row{"IDE over http", Prod, "main", "http://app.vemora.app/", "runner_fetch", false},
        Row{"look-alike host", Prod, "main", "https://app.vemora.app.evil.example/", "runner_fetch",
            false},
        Row{"user information before the host", Prod, "main",
            "https://app.vemora.app@evil.example/", "runner_fetch", false},
        Row{"user information on the IDE", Prod, "main", "https://x:y@app.vemora.app/",
            "runner_fetch", false},
        Row{"not an address", Prod, "main", "about:blank", "runner_fetch", false},
        Row{"no address", Prod, "main", "", "boot_info", false},
        // Local pages in the other windows.
        Row{"palette page", Prod, "palette", kPalettePage, "palette_search", true},
        Row{"mox page palette_run", Prod, "mox", kMoxPage, "palette_run", true},
        Row{"palette page mox_pet_state", Prod, "palette", kPalettePage, "mox_pet_state", true},
        Row{"palette page remote-only", Prod, "palette", kPalettePage, "open_desk_window", false},
        Row{"local page in surface", Prod, "surface", kConsole, "runner_fetch", false},
        Row{"local page in a desk", Prod, "desk-1", kConsole, "boot_info", false},
        Row{"local page in an unknown window", Prod, "other", kConsole, "boot_info", false},
        // The development addresses.
        Row{"dev localhost in a desk", Dev, "desk-7", "http://localhost:5199/", "browser_open",
            true},
        Row{"dev localhost, default base", Prod, "desk-7", "http://localhost:5199/", "browser_open",
            false},
        Row{"dev loopback with path, query, fragment", Dev, "desk-1",
            "http://127.0.0.1:5199/a/b?q=1#f", "runner_fetch", true},
        Row{"dev loopback, default base", Prod, "desk-1", "http://127.0.0.1:5199/a/b?q=1#f",
            "runner_fetch", false},
        Row{"dev localhost in main", Dev, "main", "http://localhost:5199/", "update_status", true},
        Row{"dev localhost in main, default base", Prod, "main", "http://localhost:5199/",
            "update_status", false},
        Row{"dev page in palette", Dev, "palette", "http://localhost:5199/", "browser_open", false},
        Row{"dev page in mox", Dev, "mox", "http://localhost:5199/", "runner_fetch", false},
        Row{"port 5198", Dev, "desk-1", "http://localhost:5198/", "runner_fetch", false},
        Row{"port 5173", Dev, "desk-1", "http://localhost:5173/", "runner_fetch", false},
        Row{"https on 5199", Dev, "desk-1", "https://localhost:5199/", "runner_fetch", false},
        Row{"IPv6 loopback", Dev, "desk-1", "http://[::1]:5199/", "runner_fetch", false},
        // Desk labels.
        Row{"bare desk-", Dev, "desk-", "http://localhost:5199/", "browser_open", true},
        Row{"Desk-1", Dev, "Desk-1", "http://localhost:5199/", "browser_open", false},
        Row{"xdesk-1", Dev, "xdesk-1", "http://localhost:5199/", "browser_open", false},
        // Commands without an entry, and names that are nearly right.
        Row{"browser_eval local", Dev, "main", kConsole, "browser_eval", false},
        Row{"browser_eval remote", Dev, "main", kIde, "browser_eval", false},
        Row{"browser_close_all remote", Dev, "desk-1", "http://localhost:5199/",
            "browser_close_all", false},
        Row{"voice_set_muted local", Dev, "palette", kPalettePage, "voice_set_muted", false},
        Row{"voice_set_muted remote", Dev, "main", kIde, "voice_set_muted", false},
        Row{"case differs", Dev, "main", kConsole, "Boot_info", false},
        Row{"trailing blank", Dev, "main", kConsole, "boot_info ", false},
        Row{"unknown name", Dev, "main", kConsole, "no_such_command", false},
        // Embedded browser views and sub-frames.
        Row{"browser view in main at the IDE", Dev, "main", kIde, "runner_fetch", false,
            "browser-1"},
        Row{"browser view at a dev address", Dev, "main", "http://localhost:5199/", "browser_open",
            false, "browser-2"},
        Row{"browser view showing a local page", Dev, "main", kConsole, "boot_info", false,
            "browser-3"},
        Row{"sub-frame of the console", Dev, "main", kConsole, "boot_info", false, {}, false},
        Row{"sub-frame of the IDE", Dev, "main", kIde, "runner_fetch", false, {}, false},
        // Shell operations.
        Row{"palette listen", Dev, "palette", kPalettePage, "plugin:event|listen", true},
        Row{"mox emit", Dev, "mox", kMoxPage, "plugin:event|emit", true},
        Row{"palette start_dragging", Dev, "palette", kPalettePage, "plugin:window|start_dragging",
            false},
        Row{"dev desk start_dragging", Dev, "desk-3", "http://127.0.0.1:5199/",
            "plugin:window|start_dragging", true},
        Row{"dev desk listen", Dev, "desk-3", "http://127.0.0.1:5199/", "plugin:event|listen",
            true},
        Row{"dev desk unlisten", Dev, "desk-3", "http://127.0.0.1:5199/", "plugin:event|unlisten",
            true},
        Row{"dev desk title", Dev, "desk-3", "http://127.0.0.1:5199/", "plugin:window|title",
            false},
        Row{"dev desk emit", Dev, "desk-3", "http://127.0.0.1:5199/", "plugin:event|emit", false},
        // Only the program's own pages emit, so no hosted page can tell MOX what he draws.
        Row{"IDE emit", Dev, "main", kIde, "plugin:event|emit", false},
        Row{"remote page in palette listen", Dev, "palette", kIde, "plugin:event|listen", false},
        Row{"local page in a desk listen", Dev, "desk-1", kConsole, "plugin:event|listen", false},
        Row{"local page in surface title", Dev, "surface", kConsole, "plugin:window|title", false},
        Row{"port 5173 listen", Dev, "desk-1", "http://localhost:5173/", "plugin:event|listen",
            false},
        Row{"console open_url", Dev, "main", kConsole, "plugin:opener|open_url", true},
        Row{"IDE open_url", Dev, "main", kIde, "plugin:opener|open_url", true},
        Row{"shell open", Dev, "main", kConsole, "plugin:shell|open", false},
        Row{"process exit", Dev, "main", kConsole, "plugin:process|exit", false},
        Row{"window set_size", Dev, "main", kConsole, "plugin:window|set_size", false},
        Row{"webview create_webview", Dev, "main", kConsole, "plugin:webview|create_webview",
            false},
        Row{"app app_hide", Dev, "main", kConsole, "plugin:app|app_hide", false},
        Row{"dialog message", Dev, "main", kIde, "plugin:dialog|message", false},
        Row{"updater check", Dev, "main", kConsole, "plugin:updater|check", false}),
    [](const testing::TestParamInfo<Row>& info) { return std::to_string(info.index); });

TEST(AccessCheck, PageOriginMustParse) {
  EXPECT_FALSE(AccessCheck::make(build_access_tables(kDefaultWebBase), "not an origin"));
  EXPECT_FALSE(AccessCheck::make(nullptr, kPageOrigin));
}

TEST(AccessCheck, LocalPagesAreThoseUnderThePageOrigin) {
  const AccessCheck& acl = defaultCheck();
  EXPECT_TRUE(acl.isLocalPage("vemora-page://localhost/index.html"));
  EXPECT_TRUE(acl.isLocalPage("VEMORA-PAGE://localhost/palette.html?x#y"));
  EXPECT_FALSE(acl.isLocalPage("vemora-page://localhost:1/index.html"));
  EXPECT_FALSE(acl.isLocalPage("vemora-page://other/index.html"));
  EXPECT_FALSE(acl.isLocalPage("vemora-page://x@localhost/index.html"));
  EXPECT_FALSE(acl.isLocalPage("http://localhost/index.html"));
}

// The shell's hook as the lead wires it: the body runs only after the check admitted the call.
struct Gate {
  const AccessCheck& acl;
  std::expected<void, std::string> call(std::string_view command, const Caller& caller,
                                        const std::function<void()>& body) const {
    auto ok = acl.check(command, caller);
    if (!ok) return ok;
    body();
    return {};
  }
};

TEST(AccessCheck, RefusedCallNeverReachesItsBody) {
  Gate gate{devCheck()};
  int runs = 0;
  auto body = [&] { ++runs; };
  Caller ide{.windowLabel = "main", .webviewLabel = "main", .pageUrl = kIde, .topFrame = true};
  Caller console{
      .windowLabel = "main", .webviewLabel = "main", .pageUrl = kConsole, .topFrame = true};

  auto refused = gate.call("boot_info", ide, body);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command boot_info not allowed by ACL");
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(gate.call("browser_eval", console, body).has_value());
  EXPECT_EQ(runs, 0);

  // The page stays usable: the next admitted call goes through.
  EXPECT_TRUE(gate.call("update_status", ide, body).has_value());
  EXPECT_EQ(runs, 1);
}

TEST(AccessCheck, ChecksFromManyThreads) {
  const AccessCheck& acl = devCheck();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        bool local = (i + t) % 2 == 0;
        Caller c{.windowLabel = "main",
                 .webviewLabel = "main",
                 .pageUrl = local ? kConsole : kIde,
                 .topFrame = true};
        if (acl.check("boot_info", c).has_value() != local) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace desktop::context
