// The command table as the pages reach it: which names are taken, how every wrapper reads its
// arguments, and which commands run as tasks.

#include "desktop/src/commands/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_runner.h"
#include "tests/support/tempdir.h"

namespace desktop::commands {
namespace {

using shell::Json;
using namespace std::chrono_literals;

// Answers the read arguments by key, so that a test sees what the wrapper read.
void echo_body(const CommandCall& c) {
  Json out = Json::object();
  for (const auto& [key, v] : c.values) {
    std::string k(key);
    if (const auto* s = std::get_if<std::string>(&v)) {
      out[k] = *s;
    } else if (const auto* b = std::get_if<bool>(&v)) {
      out[k] = *b;
    } else if (const auto* n = std::get_if<uint32_t>(&v)) {
      out[k] = *n;
    } else if (const auto* d = std::get_if<double>(&v)) {
      out[k] = *d;
    } else if (const auto* shot = std::get_if<Shot>(&v)) {
      out[k] = Json{{"mime", shot->mime}, {"data", shot->data}};
    } else {
      out[k] = nullptr;
    }
  }
  c.value(out);
}

// Fills every palette and MOX body with `echo_body` for the life of the object.
struct EchoBodies {
  EchoBodies() {
    for (const auto& r : command_table()) {
      if (r.owner != CommandOwner::Core) subsystem_hooks().bodies[std::string(r.name)] = echo_body;
    }
  }
  ~EchoBodies() { subsystem_hooks().bodies = saved; }

  decltype(SubsystemHooks::bodies) saved = subsystem_hooks().bodies;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    shell::Builder b;
    b.invokeHandler([slot = slot_](const shell::Invoke& call) {
      return *slot != nullptr && dispatch_command(**slot, call);
    });
    app = std::make_unique<shell::HeadlessApp>(
        b, shell::testing::mainWindowConfig(shell::Page::local("index.html")),
        shell::testing::envOf({{"HOME", tmp.path()}}));
    *slot_ = app.get();
    ASSERT_TRUE(app->start());
  }
  void TearDown() override { *slot_ = nullptr; }

  void manage() {
    app->states().manage(std::make_shared<runner_link::RunnerState>(
        "tok", "https://app.vemora.app", std::filesystem::path(tmp.path()) / "workspaces",
        runner_link::RunnerHost(fake.address())));
    app->states().manage(std::make_shared<runner_bridge::BridgeState>());
    app->states().manage(std::make_shared<VoiceState>());
  }

  shell::HeadlessApp::Answer call(const std::string& command,
                                  shell::Invoke::Payload payload = Json::object()) {
    auto a = app->invoke("main", command, std::move(payload));
    EXPECT_TRUE(a) << command << ": " << (a ? "" : a.error().message());
    return a ? *a : shell::HeadlessApp::Answer{};
  }
  static shell::Invoke::Payload bytes() {
    return shell::Invoke::Payload(std::in_place_index<1>, "raw");
  }

  testsupport::TempDir tmp;
  testsupport::FakeRunner fake;
  std::shared_ptr<shell::App*> slot_ = std::make_shared<shell::App*>(nullptr);
  std::unique_ptr<shell::HeadlessApp> app;
};

TEST(CommandTable, SixtyFourNamesElevenTasksSevenOnBlockingThreads) {
  std::set<std::string_view> names, tasks, blocking;
  for (const auto& r : command_table()) {
    names.insert(r.name);
    if (r.kind == CommandKind::Async) tasks.insert(r.name);
    if (r.kind == CommandKind::Blocking) blocking.insert(r.name);
    EXPECT_EQ(r.owner == CommandOwner::Core, static_cast<bool>(r.body)) << r.name;
  }
  EXPECT_EQ(command_table().size(), 64u);
  EXPECT_EQ(names.size(), 64u);
  EXPECT_EQ(tasks, (std::set<std::string_view>{
                       "cloud_reachable", "update_check", "update_install", "check_app_updates",
                       "pick_folder", "runner_fetch", "voice_stop", "voice_transcribe",
                       "voice_install_model", "mox_pet_ask", "mox_pet_hear"}));
  EXPECT_EQ(blocking,
            (std::set<std::string_view>{
                "companion_status", "pair_this_computer", "start_provider_login", "logout_provider",
                "runner_stream_open", "runner_socket_open", "palette_run"}));
}

TEST_F(CommandsTest, PaletteAndMoxNamesWaitForTheirBodies) {
  manage();
  for (const auto& r : command_table()) {
    if (r.owner == CommandOwner::Core || subsystem_hooks().bodies.contains(r.name)) continue;
    auto a = call(std::string(r.name));
    EXPECT_FALSE(a.ok) << r.name;
    EXPECT_EQ(a.value, "Command " + std::string(r.name) + " not found");
  }
  EchoBodies echo;
  auto taken = call("mox_pet_grab");
  EXPECT_TRUE(taken.ok);
  EXPECT_EQ(taken.value, Json::object());
}

// Every row with payload arguments, read from a bytes payload and from an empty object: the
// error names its first payload argument (the injected ones are all managed).
TEST_F(CommandsTest, EveryRowFramesItsFirstPayloadArgument) {
  manage();
  EchoBodies echo;
  for (const auto& r : command_table()) {
    const ArgSpec* first = nullptr;
    for (const auto& a : r.args) {
      if (a.kind != ArgKind::App && a.kind != ArgKind::State && a.kind != ArgKind::VoiceState &&
          a.kind != ArgKind::Bridge) {
        first = &a;
        break;
      }
    }
    if (first == nullptr) continue;
    std::string name(r.name), key(first->key);
    auto b = call(name, bytes());
    EXPECT_FALSE(b.ok) << name;
    EXPECT_EQ(b.value, "invalid args `" + key + "` for command `" + name + "`: command " + name +
                           " expected a value for key " + key +
                           " but the IPC call used a bytes payload");
    bool optional = first->kind == ArgKind::OptString || first->kind == ArgKind::OptBool ||
                    first->kind == ArgKind::OptU32 || first->kind == ArgKind::OptShot;
    if (optional) continue;
    auto m = call(name, Json{{"app", 1}, {"state", 2}, {"bridge", 3}});
    EXPECT_FALSE(m.ok) << name;
    EXPECT_EQ(m.value, "invalid args `" + key + "` for command `" + name + "`: command " + name +
                           " missing required key " + key);
  }
  auto logout = call("logout_provider", Json::object());
  EXPECT_EQ(logout.value,
            "invalid args `provider` for command `logout_provider`: command logout_provider "
            "missing required key provider");
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(CommandsTest, KindsRangesAndTheFirstError) {
  manage();
  EchoBodies echo;
  struct Case {
    const char* command;
    const char* args;
    const char* want;  // the answer, as JSON text
  };
  const Case cases[] = {
      {"runner_socket_send", R"({"id":-1,"data":3,"binary":true})",
       R"("invalid args `id` for command `runner_socket_send`: invalid value: integer `-1`, expected u32")"},
      {"runner_socket_send", R"({"id":1.5,"data":3,"binary":true})",
       R"("invalid args `id` for command `runner_socket_send`: invalid type: floating point `1.5`, expected u32")"},
      {"runner_socket_send", R"({"id":4294967296,"data":3,"binary":true})",
       R"("invalid args `id` for command `runner_socket_send`: invalid value: integer `4294967296`, expected u32")"},
      {"runner_socket_send", R"({"id":4294967295,"data":3,"binary":true})",
       R"("invalid args `data` for command `runner_socket_send`: invalid type: integer `3`, expected a string")"},
      {"palette_run", R"({"id":"soon:browser","query":"b","alt":"yes"})",
       R"("invalid args `alt` for command `palette_run`: invalid type: string \"yes\", expected a boolean")"},
      {"palette_run", R"({"id":"soon:browser","query":"b","alt":true,"app":"x"})",
       R"({"id":"soon:browser","query":"b","alt":true})"},
      {"mox_pet_room", R"({"width":116,"height":116.5})", R"({"width":116.0,"height":116.5})"},
      {"mox_pet_room", R"({"width":"116","height":1})",
       R"("invalid args `width` for command `mox_pet_room`: invalid type: string \"116\", expected f64")"},
      {"palette_search", R"({"query":"q"})", R"({"query":"q","shelf":null})"},
      {"palette_search", R"({"query":"q","shelf":null})", R"({"query":"q","shelf":null})"},
      {"palette_search", R"({"query":"q","shelf":"Projects"})",
       R"({"query":"q","shelf":"Projects"})"},
      {"palette_search", R"({"query":null})",
       R"("invalid args `query` for command `palette_search`: invalid type: null, expected a string")"},
      {"clip_saved", R"({"ok":false})", R"({"ok":false,"error":null})"},
      {"clip_saved", R"({"ok":false,"error":null})", R"({"ok":false,"error":null})"},
      {"mox_pet_founder", R"({})", R"({"serial":null})"},
      {"mox_pet_founder", R"({"serial":null})", R"({"serial":null})"},
      {"mox_pet_founder", R"({"serial":7})", R"({"serial":7})"},
      {"mox_pet_ask", R"({"question":"hi"})", R"({"question":"hi","shot":null})"},
      {"mox_pet_ask", R"({"question":"hi","shot":null})", R"({"question":"hi","shot":null})"},
      {"mox_pet_ask", R"({"question":"hi","shot":{"mime":"image/png","data":"AA=="}})",
       R"({"question":"hi","shot":{"mime":"image/png","data":"AA=="}})"},
      {"mox_pet_ask", R"({"question":"hi","shot":{"mime":"image/png"}})",
       R"("invalid args `shot` for command `mox_pet_ask`: missing field `data`")"},
      {"mox_pet_ask", R"({"question":"hi","shot":["image/png","AA=="]})",
       R"({"question":"hi","shot":{"mime":"image/png","data":"AA=="}})"},
      {"mox_pet_ask", R"({"question":"hi","shot":["image/png"]})",
       R"("invalid args `shot` for command `mox_pet_ask`: invalid length 1, expected struct Shot with 2 elements")"},
      {"mox_pet_ask", R"({"question":"hi","shot":["image/png",null]})",
       R"("invalid args `shot` for command `mox_pet_ask`: invalid type: null, expected a string")"},
      {"mox_pet_founder", R"({"serial":-1})",
       R"("invalid args `serial` for command `mox_pet_founder`: invalid value: integer `-1`, expected u32")"},
      {"mox_pet_founder", R"({"serial":7.0})",
       R"("invalid args `serial` for command `mox_pet_founder`: invalid type: floating point `7.0`, expected u32")"},
      {"mox_pet_founder", R"({"serial":"7"})",
       R"("invalid args `serial` for command `mox_pet_founder`: invalid type: string \"7\", expected u32")"},
      {"mox_pet_founder", R"({"serial":4294967295})", R"({"serial":4294967295})"},
      {"update_install", R"({"force":"yes"})",
       R"("invalid args `force` for command `update_install`: invalid type: string \"yes\", expected a boolean")"},
      {"runner_stream_open", R"({"path":"/x","onEvent":"chan"})",
       R"("invalid channel value `chan`, expected a string in the `__CHANNEL__:ID` format")"},
      {"runner_stream_open", R"({"path":"/x","onEvent":5})",
       R"("invalid args `onEvent` for command `runner_stream_open`: invalid type: integer `5`, expected a string")"},
      {"palette_copy", R"({"text":"secret"})", R"("Could not write to the clipboard")"},
      {"voice_start", R"({})", R"("voice is not built into this binary")"},
      {"voice_cancel", R"({})", "null"},
      {"cloud_pairing_status", R"({})", "false"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, shell::parseJson(c.args).value());
    EXPECT_EQ(shell::jsonText(a.value), c.want) << c.command << " " << c.args;
  }
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_FALSE(app->clipboardText().has_value() && !app->clipboardText()->empty());
}

TEST_F(CommandsTest, NamesMatchExactlyAndStateMustBeManaged) {
  for (const char* name : {"Boot_info", "boot_info ", "boot", "BOOT_INFO", ""}) {
    auto a = call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Command " + std::string(name) + " not found");
  }
  auto early = call("boot_info");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value,
            "state not managed for field `state` on command `boot_info`. You must call "
            "`.manage()` before using this command");
  auto voice = call("voice_cancel");
  EXPECT_EQ(voice.value,
            "state not managed for field `state` on command `voice_cancel`. You must call "
            "`.manage()` before using this command");
  // No argument is read, so even raw bytes are answered.
  auto paired = call("cloud_pairing_status", bytes());
  EXPECT_TRUE(paired.ok);
  EXPECT_EQ(paired.value, false);
}

TEST_F(CommandsTest, RelaunchRestartsWithoutAnswering) {
  auto a = app->invoke("main", "update_relaunch", Json::object(), 300ms);
  EXPECT_FALSE(a);
  EXPECT_TRUE(testsupport::eventually([&] { return app->restartRequested(); }));
}

TEST_F(CommandsTest, AnAsynchronousArgumentErrorComesFromItsTask) {
  auto got = std::make_shared<std::promise<std::pair<std::thread::id, Json>>>();
  auto f = got->get_future();
  shell::Invoke inv("update_install", Json{{"force", 1}}, shell::CallOrigin{}, [got](bool, Json v) {
    got->set_value({std::this_thread::get_id(), v});
  });
  EXPECT_TRUE(dispatch_command(*app, inv));
  auto [thread, value] = f.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(value,
            "invalid args `force` for command `update_install`: invalid type: integer `1`, "
            "expected a boolean");
}

TEST_F(CommandsTest, ASlowFetchDoesNotHoldALaterCall) {
  manage();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  fake.raw("/healthz", [&](base::http::ResponseWriter& w, base::http::Request&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)w.write(R"({"ok":true})");
  });
  auto fetched = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto f = fetched->get_future();
  shell::Invoke fetch("runner_fetch",
                      Json{{"request", Json{{"method", "GET"}, {"path", "/healthz"}}}},
                      shell::CallOrigin{}, [fetched](bool ok, Json v) {
                        fetched->set_value({ok, v});
                      });
  EXPECT_TRUE(dispatch_command(*app, fetch));
  auto boot = call("boot_info");
  EXPECT_TRUE(boot.ok);
  EXPECT_EQ(boot.value["webBase"], "https://app.vemora.app");
  EXPECT_FALSE(fetch.answered());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto [ok, value] = f.get();
  EXPECT_TRUE(ok) << value;
  EXPECT_EQ(value["status"], 200);
}

}  // namespace
}  // namespace desktop::commands
