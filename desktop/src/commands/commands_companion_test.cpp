// The companion's commands through the program's dispatcher against the fake runner.

#include <gtest/gtest.h>

#include <future>

#include "desktop/src/commands/commands.h"
#include "desktop/src/companion/companion_answers.h"
#include "desktop/src/shell/headless_app.h"
#include "tests/support/fake_runner.h"
#include "tests/support/tempdir.h"

namespace desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

std::pair<bool, Value> call(shell::App& app, std::string name, Value args) {
  auto done = std::make_shared<std::promise<std::pair<bool, Value>>>();
  auto f = done->get_future();
  shell::Invoke inv(std::move(name), std::move(args), shell::CallOrigin{},
                    [done](bool ok, Value v) {
                      done->set_value({ok, std::move(v)});
                    });
  EXPECT_TRUE(dispatch_command(app, inv));
  return f.get();
}

TEST(CompanionCommands, ArgumentsStateAndAnswers) {
  testsupport::FakeRunner fake;
  fake.always("/companion/providers/claude/login", {200, R"({"status":"already_authenticated"})"});
  fake.always("/companion/status", {200, companion::answers::companion_status(Value::object())});
  shell::HeadlessApp app{shell::Builder{}, shell::AppConfig{}};

  auto early = call(app, "companion_status", Value::object());
  EXPECT_FALSE(early.first);

  testsupport::TempDir tmp;
  app.states().manage(std::make_shared<runner_link::RunnerState>(
      "tok", "https://web.example", fs::path(tmp.path()) / "workspaces",
      runner_link::RunnerHost(fake.address())));
  auto missing = call(app, "logout_provider", Value::object());
  EXPECT_EQ(missing.second,
            "invalid args `provider` for command `logout_provider`: command logout_provider "
            "missing required key provider");
  auto wrong = call(app, "start_provider_login", {{"provider", 3}});
  EXPECT_FALSE(wrong.first);
  EXPECT_TRUE(wrong.second.get<std::string>().starts_with(
      "invalid args `provider` for command `start_provider_login`: "));
  auto ok = call(app, "start_provider_login", {{"provider", "claude"}});
  EXPECT_TRUE(ok.first);
  EXPECT_TRUE(ok.second.is_null());
  auto unknown = call(app, "start_provider_login", {{"provider", "grok"}});
  EXPECT_EQ(unknown, (std::pair<bool, Value>{false, "Unknown AI provider"}));
  auto status = call(app, "companion_status", Value::object());
  EXPECT_TRUE(status.second["runnerReady"].get<bool>());
  EXPECT_EQ(status.second["providers"].size(), 3u);
}

}  // namespace
}  // namespace desktop::commands
