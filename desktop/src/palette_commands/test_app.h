#pragma once

// The program's command table on a headless app with the windows "main" and "palette", the
// runner state managed against a fake runner, and the palette's hooks installed for the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/hooks.h"
#include "desktop/src/palette/palette_window.h"
#include "desktop/src/palette_commands/palette_commands.h"
#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "tests/support/fake_runner.h"
#include "tests/support/tempdir.h"

namespace desktop::palette_commands {

inline void PrintTo(const ItemResult& r, std::ostream* os) {
  static constexpr const char* kKinds[] = {"done", "notice", "failure"};
  *os << kKinds[static_cast<int>(r.kind)] << " \"" << r.text << "\"";
}

}  // namespace desktop::palette_commands

namespace desktop::palette_commands::testing {

class PaletteAppTest : public ::testing::Test {
 protected:
  commands::SubsystemHooks saved_ = commands::subsystem_hooks();

  PaletteAppTest() { install_palette_commands(); }
  ~PaletteAppTest() override {
    app.reset();
    commands::subsystem_hooks() = saved_;
  }

  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    shell::Builder b;
    b.invokeHandler([this](const shell::Invoke& call) {
      return app != nullptr && commands::dispatch_command(*app, call);
    });
    shell::AppConfig c = shell::testing::mainWindowConfig(shell::Page::local("index.html"));
    shell::WindowSpec palette;
    palette.label = "palette";
    palette.page = shell::Page::local("palette.html");
    palette.size = {720, 540};
    palette.visible = false;
    c.windows.push_back(palette);
    base::Environment settings{{"HOME", home()}};
    app = std::make_unique<shell::HeadlessApp>(b, std::move(c), settings);
    ASSERT_TRUE(app->start());
    state = std::make_shared<runner_link::RunnerState>(
        "tok", web_base(), std::filesystem::path(tmp.path()) / "workspaces",
        runner_link::RunnerHost(fake.address()), settings);
    state->palette_sources = commands::make_palette_sources();
    app->states().manage(state);
    app->states().manage(std::make_shared<commands::VoiceState>());
    palette::hide_palette(*app);
    app->sync();
    app->clearOperations();
  }

  virtual std::string web_base() const { return "https://app.vemora.app"; }
  std::string home() const { return tmp.path() + "/home"; }

  // A call from the palette page; the answer's value, or its error text as a JSON string.
  shell::Json call(std::string command, shell::Json args) {
    auto r = app->invoke("palette", std::move(command), std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return nullptr;
    EXPECT_TRUE(r->ok) << r->value.dump();
    return r->value;
  }

  size_t events(std::string_view name) const {
    size_t n = 0;
    for (const auto& e : app->emitted()) n += e.event == name;
    return n;
  }

  testsupport::TempDir tmp;
  testsupport::FakeRunner fake;
  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<runner_link::RunnerState> state;
};

}  // namespace desktop::palette_commands::testing
