#include "desktop/src/context/shell_ops.h"

#include <gtest/gtest.h>

#include "desktop/src/context/acl.h"

namespace desktop::context {
namespace {

using Json = base::json::Value;

// Writes down what the operations asked of the shell.
class RecordingHost : public ShellHost {
 public:
  std::vector<std::string> log;
  std::optional<std::string> dragError;

  void listen(const OpCaller& c, const std::string& event, uint32_t handler) override {
    log.push_back(fmt::format("listen {} {} {} {}", c.webviewLabel, c.document, event, handler));
  }
  void unlisten(const OpCaller& c, const std::string& event, uint32_t handler) override {
    log.push_back(fmt::format("unlisten {} {} {}", c.webviewLabel, event, handler));
  }
  void emit(const std::string& event, const Json& payload) override {
    log.push_back(fmt::format("emit {} {}", event, payload.dump()));
  }
  void emitTo(const std::string& target, const std::string& event, const Json& payload) override {
    log.push_back(fmt::format("emit_to {} {} {}", target, event, payload.dump()));
  }
  std::expected<void, std::string> startDragging(const std::string& window) override {
    log.push_back("drag " + window);
    if (dragError) return std::unexpected(*dragError);
    return {};
  }
  std::expected<void, std::string> openUrl(const std::string& url,
                                           const std::optional<std::string>& with) override {
    log.push_back("open " + url + (with ? " with " + *with : ""));
    return {};
  }
};

const ResolvedTable& table() {
  static auto tables = build_access_tables("http://localhost:5199");
  return tables->table;
}

const OpCaller kPalette{"palette", "palette", 3};

TEST(ShellOps, EventOperations) {
  RecordingHost host;
  auto r = run_shell_operation(
      "plugin:event|listen",
      {{"event", "palette://opened"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}, kPalette,
      host, table());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 7);
  r = run_shell_operation("plugin:event|unlisten", {{"event", "palette://opened"}, {"eventId", 7}},
                          kPalette, host, table());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is_null());
  r = run_shell_operation("plugin:event|emit", {{"event", "pet://oops"}, {"payload", "bad"}},
                          kPalette, host, table());
  ASSERT_TRUE(r.has_value()) << r.error();
  r = run_shell_operation("plugin:event|emit", {{"event", "pet://oops"}}, kPalette, host, table());
  ASSERT_TRUE(r.has_value()) << r.error();
  r = run_shell_operation("plugin:event|emit_to",
                          {{"target", "mox"}, {"event", "pet://ring"}, {"payload", "Ann"}},
                          kPalette, host, table());
  ASSERT_TRUE(r.has_value()) << r.error();
  r = run_shell_operation(
      "plugin:event|emit_to",
      {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "x"}, {"payload", 1}},
      kPalette, host, table());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(host.log, (std::vector<std::string>{
                          "listen palette 3 palette://opened 7",
                          "unlisten palette palette://opened 7",
                          "emit pet://oops \"bad\"",
                          "emit pet://oops null",
                          "emit_to mox pet://ring \"Ann\"",
                          "emit_to main x 1",
                      }));
}

struct BadArgs {
  std::string_view command;
  Json args;
  std::string_view error;
};

TEST(ShellOps, ArgumentErrorsRunNothing) {
  const std::vector<BadArgs> cases = {
      {"plugin:event|listen",
       {{"handler", 1}},
       "invalid args `event` for command `listen`: command listen missing required key event"},
      {"plugin:event|listen",
       {{"event", "a b"}, {"handler", 1}},
       "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {"plugin:event|listen",
       {{"event", ""}, {"handler", 1}},
       "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {"plugin:event|listen",
       {{"event", "e"}},
       "invalid args `handler` for command `listen`: command listen missing required key handler"},
      {"plugin:event|listen",
       {{"event", "e"}, {"handler", -1}},
       "invalid args `handler` for command `listen`: expected a whole number from 0 to "
       "4294967295"},
      {"plugin:event|listen",
       {{"event", "e"}, {"handler", 4294967296}},
       "invalid args `handler` for command `listen`: expected a whole number from 0 to "
       "4294967295"},
      {"plugin:event|unlisten",
       {{"event", "e"}, {"eventId", 1.5}},
       "invalid args `eventId` for command `unlisten`: expected a whole number from 0 to "
       "4294967295"},
      {"plugin:event|emit", Json::array(),
       "invalid args `event` for command `emit`: command emit missing required key event"},
      {"plugin:event|emit_to",
       {{"event", "e"}},
       "invalid args `target` for command `emit_to`: command emit_to missing required key "
       "target"},
      {"plugin:event|emit_to",
       {{"event", "e"}, {"target", 5}},
       "invalid args `target` for command `emit_to`: expected a label"},
      {"plugin:opener|open_url",
       {{"with", "firefox"}},
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"plugin:opener|open_url",
       {{"url", "https://x/"}, {"with", 3}},
       "invalid args `with` for command `open_url`: expected a string"},
      {"plugin:window|start_dragging",
       {{"label", 3}},
       "invalid args `label` for command `start_dragging`: expected a string"},
  };
  for (const auto& c : cases) {
    RecordingHost host;
    auto r = run_shell_operation(c.command, c.args, kPalette, host, table());
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(host.log.empty());
  }
}

TEST(ShellOps, StartDraggingMovesTheCallersWindow) {
  RecordingHost host;
  OpCaller desk{"desk-3", "desk-3", 1};
  EXPECT_TRUE(
      run_shell_operation("plugin:window|start_dragging", Json::object(), desk, host, table()));
  EXPECT_TRUE(run_shell_operation("plugin:window|start_dragging", {{"label", "desk-3"}}, desk, host,
                                  table()));
  auto other =
      run_shell_operation("plugin:window|start_dragging", {{"label", "main"}}, desk, host, table());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "A page may only drag its own window");
  EXPECT_EQ(host.log, (std::vector<std::string>{"drag desk-3", "drag desk-3"}));

  host.dragError = "the pointer is not down";
  auto failed = run_shell_operation("plugin:window|start_dragging", {}, desk, host, table());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "the pointer is not down");
}

TEST(ShellOps, OpenUrlIsRefusedUnderTheEmptyScope) {
  RecordingHost host;
  OpCaller main{"main", "main", 1};
  struct Case {
    Json args;
    std::string_view text;
  };
  for (const auto& c : std::vector<Case>{
           {{{"url", "https://example.com/"}}, "Not allowed to open url https://example.com/"},
           {{{"url", "mailto:a@example.com"}}, "Not allowed to open url mailto:a@example.com"},
           {{{"url", "https://example.com/"}, {"with", nullptr}},
            "Not allowed to open url https://example.com/"},
           {{{"url", "https://example.com/"}, {"with", "firefox"}},
            "Not allowed to open url https://example.com/ with firefox"},
       }) {
    auto r = run_shell_operation("plugin:opener|open_url", c.args, main, host, table());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_TRUE(host.log.empty());
}

TEST(ShellOps, OpenUrlFollowsAScopeWhenOneIsGranted) {
  // A table whose local capability also grants the opener's default set, with its address scope.
  ManifestMap map = build_manifest_map();
  Capability c = local_capability();
  c.permissions.push_back("opener:default");
  ResolvedTable scoped = resolve_command_table(map, {c});
  scoped.globalScopes["opener"].deny.push_back({{"url", "https://blocked.example/*"}});

  RecordingHost host;
  OpCaller main{"main", "main", 1};
  EXPECT_TRUE(run_shell_operation("plugin:opener|open_url", {{"url", "https://example.com/a"}},
                                  main, host, scoped));
  EXPECT_TRUE(run_shell_operation("plugin:opener|open_url",
                                  {{"url", "mailto:a@example.com"}, {"with", "mutt"}}, main, host,
                                  scoped));
  for (std::string_view url :
       {"file:///etc/passwd", "javascript:alert(1)", "https://blocked.example/x"}) {
    auto r = run_shell_operation("plugin:opener|open_url", {{"url", url}}, main, host, scoped);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), "Not allowed to open url " + std::string(url));
  }
  EXPECT_EQ(host.log, (std::vector<std::string>{"open https://example.com/a",
                                                "open mailto:a@example.com with mutt"}));
}

TEST(ShellOps, OtherAdmittedOperationsAreUnsupported) {
  RecordingHost host;
  for (std::string_view op :
       {"plugin:window|title", "plugin:path|join", "plugin:notification|notify", "plugin:menu|new",
        "plugin:app|version"}) {
    ASSERT_TRUE(table().allowed.contains(std::string(op))) << op;
    auto r = run_shell_operation(op, Json::object(), kPalette, host, table());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string(op) + " is not supported by this program");
  }
  EXPECT_TRUE(host.log.empty());
  EXPECT_TRUE(is_shell_operation("plugin:event|listen"));
  EXPECT_FALSE(is_shell_operation("boot_info"));
}

// The shell's hook as wired: check first, then the operation.
TEST(ShellOps, RefusedOperationNeverRuns) {
  auto acl =
      AccessCheck::make(build_access_tables("http://localhost:5199"), "vemora-page://localhost");
  ASSERT_TRUE(acl.has_value());
  RecordingHost host;
  Caller palette{.windowLabel = "palette",
                 .webviewLabel = "palette",
                 .pageUrl = "vemora-page://localhost/palette.html",
                 .topFrame = true};
  auto run = [&](std::string_view cmd, const Json& args) -> std::expected<Json, std::string> {
    if (auto ok = (*acl)->check(cmd, palette); !ok) return std::unexpected(ok.error());
    return run_shell_operation(cmd, args, kPalette, host, (*acl)->tables().table);
  };
  auto r = run("plugin:window|start_dragging", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Command plugin:window|start_dragging not allowed by ACL");
  r = run("plugin:shell|open", {{"path", "https://example.com/"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Command plugin:shell|open not allowed by ACL");
  EXPECT_TRUE(host.log.empty());
  EXPECT_TRUE(run("plugin:event|emit", {{"event", "pet://oops"}}).has_value());
  EXPECT_EQ(host.log, std::vector<std::string>{"emit pet://oops null"});
}

}  // namespace
}  // namespace desktop::context
