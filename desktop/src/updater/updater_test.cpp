#include "desktop/src/updater/updater.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>

#include "desktop/src/shell/headless_app.h"
#include "desktop/src/updater/test_release.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace desktop::updater {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testsupport::eventually;

std::string slurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void putFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A headless program at version 0.7.84 whose updater reads the test's release server, with the
// two programs it replaces in a folder of the test.
struct Harness {
  testsupport::TempDir tmp;
  testing::SigningKey key;
  testing::ReleaseServer server;
  fs::path program = fs::path(tmp.path()) / "bin" / "vemora";
  fs::path runner = program.parent_path() / "fh-runner";
  std::optional<uint64_t> liveWork;
  std::unique_ptr<shell::HeadlessApp> app;

  explicit Harness(bool updaterPlugin = true) {
    putFile(program, "old program");
    putFile(runner, "old runner");
    shell::AppConfig cfg;
    cfg.info = {"Vemora", "0.7.84", "app.vemora.test"};
    cfg.pluginSettings["updater"] = {{"endpoints", Json::array({server.manifest_url()})},
                                     {"pubkey", key.public_key_setting()}};
    base::Environment env{{"HOME", tmp.path() + "/home"}};
    shell::Builder b;
    if (updaterPlugin) b.updater();
    app = std::make_unique<shell::HeadlessApp>(b, cfg, env);
    app->states().manage(std::make_shared<UpdateState>(program, [this] { return liveWork; }));
    app->states().manage(std::make_shared<UpdateGate>());
  }

  fs::path prefs() const { return *update_prefs_path(*app); }

  // Offers `version` with a good package of new programs.
  std::string offer(const std::string& version = "0.7.85", bool contentLength = true,
                    size_t pieces = 4, const std::string& notes = R"("Faster.")") {
    std::string pkg =
        testing::make_package({{"vemora", "new program " + version}, {"fh-runner", "new runner"}});
    server.set_package(pkg, contentLength, pieces);
    server.offer(version, key.sign(pkg), notes);
    return pkg;
  }

  std::vector<Json> stages() const {
    std::vector<Json> out;
    for (const auto& e : app->emitted()) {
      if (e.event == "update://status") out.push_back(e.payload["stage"]);
    }
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& s : stages()) out.push_back(s["kind"].get<std::string>());
    return out;
  }
  Json status() const { return current_update_status(*app, app->states()); }
  bool installed() const { return slurpFile(runner) == "new runner"; }
};

TEST(UpdatePrefs, WhatTheFileHoldsDecidesAutomatic) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool automatic;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"{}", true},
      {R"({"automatic":"false"})", true},
      {R"({"automatic":false)", true},
      {R"({"automatic":false} x)", true},
      {R"({"automatic":false,"automatic":false})", true},
      {"", true},
      {R"({"automatic":false,"theme":"dark"})", false},
      {" \t{\"automatic\":false}\r\n ", false},
      {R"({"automatic":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    Harness h;
    if (c.content) putFile(h.prefs(), *c.content);
    EXPECT_EQ(auto_update_enabled(*h.app), c.automatic);
    EXPECT_EQ(h.status()["automatic"], c.automatic);
  }
}

TEST(UpdatePrefs, SetAutoWritesCompactJsonInPlaceAndAnnounces) {
  Harness h;
  update_set_auto(*h.app, h.app->states(), false);
  EXPECT_EQ(slurpFile(h.prefs()), R"({"automatic":false})");
  auto ev = h.app->emitted();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "update://status");
  EXPECT_EQ(ev[0].payload.dump(),
            R"({"current":"0.7.84","automatic":false,"stage":{"kind":"idle"},"checkedAt":0,)"
            R"("busy":false})");
  update_set_auto(*h.app, h.app->states(), true);
  EXPECT_EQ(slurpFile(h.prefs()), R"({"automatic":true})");
}

TEST(UpdateStep, TriggerByAutomaticByOffered) {
  struct Case {
    UpdateTrigger trigger;
    bool automatic;
    bool offered;
    std::vector<bool> answers;  // queued dialog answers
    std::string stage;
    bool installed;
    std::vector<std::string> dialogs;
    size_t notifications;
  };
  const std::string ask = "confirm: Update available: Vemora 0.7.85 is available.\n\nFaster.";
  const std::string ready =
      "confirm: Update ready: Vemora 0.7.85 is installed. Restart to start using it.\n\nShells "
      "and everything running in them survive the restart. Anything unsaved in the window does "
      "not.";
  const std::vector<Case> cases = {
      {UpdateTrigger::Report, true, true, {}, "available", false, {}, 0},
      {UpdateTrigger::Report, false, false, {}, "up-to-date", false, {}, 0},
      {UpdateTrigger::Install, false, true, {}, "ready", true, {}, 0},
      {UpdateTrigger::Install, true, false, {}, "up-to-date", false, {}, 0},
      {UpdateTrigger::Background, true, true, {}, "ready", true, {}, 1},
      {UpdateTrigger::Background, false, true, {false}, "available", false, {ask}, 0},
      {UpdateTrigger::Background, false, true, {true}, "ready", true, {ask}, 1},
      {UpdateTrigger::Background, true, false, {}, "up-to-date", false, {}, 0},
      {UpdateTrigger::Interactive, true, true, {false}, "ready", true, {ready}, 0},
      {UpdateTrigger::Interactive, false, true, {true, false}, "ready", true, {ask, ready}, 0},
      {UpdateTrigger::Interactive, false, true, {false}, "available", false, {ask}, 0},
      {UpdateTrigger::Interactive,
       true,
       false,
       {},
       "up-to-date",
       false,
       {"message: You are up to date: Vemora 0.7.84 is the latest version."},
       0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    Harness h;
    if (c.offered) {
      h.offer();
    } else {
      h.offer("0.7.84");
    }
    update_set_auto(*h.app, h.app->states(), c.automatic);
    h.app->clearOperations();
    for (bool a : c.answers) h.app->queueConfirmAnswer(a);
    update_step(*h.app, h.app->states(), c.trigger, false);
    EXPECT_EQ(h.stages().back()["kind"], c.stage);
    EXPECT_EQ(h.installed(), c.installed);
    EXPECT_EQ(slurpFile(h.program) == "new program 0.7.85", c.installed);
    EXPECT_EQ(h.app->dialogs(), c.dialogs);
    auto notes = h.app->notifications();
    ASSERT_EQ(notes.size(), c.notifications);
    if (!notes.empty()) {
      EXPECT_EQ(notes[0].title, "Vemora 0.7.85 is ready");
      EXPECT_EQ(notes[0].body,
                "Installed in the background. Restart from the menu-bar cube whenever it suits "
                "\u2014 your work stays put.");
      EXPECT_EQ(notes[0].sound, "mox-pop");
    }
    EXPECT_FALSE(h.app->restartRequested());
    EXPECT_EQ(h.server.package_requests(), c.installed ? 1 : 0);
    auto st = h.status();
    EXPECT_FALSE(st["busy"].get<bool>());
    EXPECT_GT(st["checkedAt"].get<uint64_t>(), 0u);
  }
}

TEST(UpdateStep, RestartNowRestartsAndAFailedNotificationAsksInstead) {
  Harness h;
  h.offer();
  h.app->queueConfirmAnswer(true);
  update_step(*h.app, h.app->states(), UpdateTrigger::Interactive, false);
  EXPECT_TRUE(h.app->restartRequested());

  Harness n;
  n.offer();
  n.app->setNotifyError("no notification daemon");
  n.liveWork = 3;
  update_step(*n.app, n.app->states(), UpdateTrigger::Background, false);
  ASSERT_EQ(n.app->dialogs().size(), 1u);
  EXPECT_EQ(n.app->dialogs()[0],
            "confirm: Update ready: Vemora 0.7.85 is installed. Restart to start using it.\n\n3 "
            "pieces of work keep running on the machine \u2014 shells, agents and builds survive "
            "the restart. Anything unsaved in the window does not.");
  EXPECT_FALSE(n.app->restartRequested());
}

TEST(UpdateStep, ASecondRunWhileADialogWaitsReturnsAtOnce) {
  Harness h;
  h.offer();
  update_set_auto(*h.app, h.app->states(), false);
  // Dialog answers arrive on the main thread; holding it keeps the question open.
  std::latch hold(1);
  h.app->post([&] { hold.wait(); });
  h.app->queueConfirmAnswer(false);
  size_t before = h.app->emitted().size();
  auto first = std::async(std::launch::async, [&] {
    update_step(*h.app, h.app->states(), UpdateTrigger::Background, false);
  });
  ASSERT_TRUE(eventually([&] { return h.app->dialogs().size() == 1; }));
  size_t events = h.app->emitted().size();

  update_step(*h.app, h.app->states(), UpdateTrigger::Report, false);
  EXPECT_EQ(h.app->emitted().size(), events);
  auto st = h.status();
  EXPECT_TRUE(st["busy"].get<bool>());
  EXPECT_EQ(st["stage"], Json({{"kind", "checking"}}));
  EXPECT_EQ(h.server.manifest_requests(), 1);

  hold.count_down();
  first.get();
  EXPECT_FALSE(h.status()["busy"].get<bool>());
  EXPECT_EQ(h.kinds().back(), "available");
  auto all = h.app->emitted();
  for (size_t i = before; i < all.size(); ++i) {
    EXPECT_TRUE(all[i].payload["busy"].get<bool>()) << i;
  }
}

TEST(UpdateStep, WithoutContentLengthOneDownloadingEventWithNullPercent) {
  Harness h;
  h.offer("0.7.85", false, 6);
  update_step(*h.app, h.app->states(), UpdateTrigger::Install, false);
  std::vector<Json> downloading;
  for (const auto& s : h.stages()) {
    if (s["kind"] == "downloading") downloading.push_back(s);
  }
  ASSERT_EQ(downloading.size(), 1u);
  EXPECT_EQ(downloading[0].dump(), R"({"kind":"downloading","version":"0.7.85","percent":null})");
  EXPECT_EQ(h.kinds(),
            (std::vector<std::string>{"checking", "downloading", "installing", "ready"}));
}

TEST(UpdateStep, PercentEventsOnlyWhenThePercentChanges) {
  Harness h;
  h.offer("0.7.85", true, 8);
  update_step(*h.app, h.app->states(), UpdateTrigger::Install, false);
  std::vector<Json> percents;
  for (const auto& s : h.stages()) {
    if (s["kind"] == "downloading") percents.push_back(s["percent"]);
  }
  ASSERT_GE(percents.size(), 2u);
  EXPECT_TRUE(percents.front().is_null());
  EXPECT_EQ(percents.back(), 100);
  for (size_t i = 2; i < percents.size(); ++i) {
    EXPECT_LT(percents[i - 1].get<int>(), percents[i].get<int>());
  }

  // The same stage twice sends one event.
  Harness s;
  set_update_stage(*s.app, *s.app, s.app->states(), UpdateStage::downloading("1.0.0", 40));
  set_update_stage(*s.app, *s.app, s.app->states(), UpdateStage::downloading("1.0.0", 40));
  set_update_stage(*s.app, *s.app, s.app->states(),
                   UpdateStage::downloading("1.0.0", std::nullopt));
  EXPECT_EQ(s.app->emitted().size(), 2u);
}

TEST(UpdateStep, ATamperedPackageFailsAndLeavesTheProgramsAsTheyWere) {
  Harness h;
  std::string pkg = h.offer();
  std::string tampered = pkg;
  tampered[tampered.size() / 2] ^= 0x01;
  h.server.set_package(tampered);
  update_step(*h.app, h.app->states(), UpdateTrigger::Background, false);
  const std::string message =
      "Could not install Vemora 0.7.85: the package does not match its signature";
  EXPECT_EQ(h.stages().back(), Json({{"kind", "failed"}, {"message", message}}));
  auto kinds = h.kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[kinds.size() - 2], "installing");
  EXPECT_EQ(h.app->dialogs(), std::vector<std::string>{"message: Update failed: " + message});
  EXPECT_EQ(slurpFile(h.program), "old program");
  EXPECT_EQ(slurpFile(h.runner), "old runner");
  EXPECT_TRUE(h.app->notifications().empty());
}

TEST(UpdateStep, ForceReinstallsTheRunningVersion) {
  Harness h;
  h.offer("0.7.84");
  update_step(*h.app, h.app->states(), UpdateTrigger::Install, false);
  EXPECT_EQ(h.kinds().back(), "up-to-date");
  EXPECT_EQ(slurpFile(h.program), "old program");
  update_step(*h.app, h.app->states(), UpdateTrigger::Install, true);
  EXPECT_EQ(h.stages().back(), Json({{"kind", "ready"}, {"version", "0.7.84"}}));
  EXPECT_EQ(slurpFile(h.program), "new program 0.7.84");
  EXPECT_EQ(slurpFile(h.runner), "new runner");
}

TEST(UpdateStep, FailureMessagesAndTheirDialogs) {
  struct Case {
    std::function<void(Harness&)> arrange;
    bool plugin;
    std::string message;
    std::string dialog;
  };
  const std::vector<Case> cases = {
      {[](Harness& h) { h.server.set_manifest("oops", 500); }, true,
       "Could not check for updates: the release manifest answered status 500",
       "message: Update check failed: "},
      {[](Harness& h) { h.server.set_manifest(R"({"version":"0.7.85"})"); }, true,
       "Could not check for updates: the release manifest is not valid: `url` is missing or not "
       "text",
       "message: Update check failed: "},
      {[](Harness&) {}, false, "Updater unavailable: the updater plug-in is not registered",
       "message: Update check failed: "},
      {[](Harness& h) {
         h.offer();
         h.server.set_package("", true, 1, 404);
       },
       true, "Could not install Vemora 0.7.85: Download request failed with status: 404",
       "message: Update failed: "},
      {[](Harness& h) {
         std::string pkg = testing::make_package({{"vemora", "p"}});
         h.server.set_package(pkg);
         h.server.offer("0.7.85", h.key.sign(pkg));
       },
       true, "Could not install Vemora 0.7.85: the package has no fh-runner",
       "message: Update failed: "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    for (auto trigger : {UpdateTrigger::Interactive, UpdateTrigger::Install}) {
      Harness h(cases[i].plugin);
      cases[i].arrange(h);
      update_step(*h.app, h.app->states(), trigger, false);
      EXPECT_EQ(h.stages().back(), Json({{"kind", "failed"}, {"message", cases[i].message}}));
      if (trigger == UpdateTrigger::Interactive) {
        EXPECT_EQ(h.app->dialogs(), std::vector<std::string>{cases[i].dialog + cases[i].message});
      } else {
        EXPECT_TRUE(h.app->dialogs().empty());
      }
      EXPECT_EQ(slurpFile(h.runner), "old runner");
    }
  }
  // A check that fails leaves checkedAt alone; two failing runs each send checking then failed.
  Harness h;
  h.server.set_manifest("", 503);
  update_step(*h.app, h.app->states(), UpdateTrigger::Report, false);
  update_step(*h.app, h.app->states(), UpdateTrigger::Report, false);
  EXPECT_EQ(h.kinds(), (std::vector<std::string>{"checking", "failed", "checking", "failed"}));
  EXPECT_EQ(h.status()["checkedAt"], 0);
}

TEST(UpdateTexts, RestartSentenceByLiveWork) {
  const std::string head = "Vemora 1.2.3 is installed. Restart to start using it.\n\n";
  const std::string general =
      "Shells and everything running in them survive the restart. Anything unsaved in the window "
      "does not.";
  EXPECT_EQ(restart_prompt_text("1.2.3", 1),
            head +
                "1 piece of work keep running on the machine \u2014 shells, agents and builds "
                "survive the restart. Anything unsaved in the window does not.");
  EXPECT_EQ(restart_prompt_text("1.2.3", 0), head + general);
  EXPECT_EQ(restart_prompt_text("1.2.3", std::nullopt), head + general);
  EXPECT_EQ(install_question_text("1.2.3", std::string(" \n\t ")), "Vemora 1.2.3 is available.");
  EXPECT_EQ(install_question_text("1.2.3", std::string("\n fixes \n")),
            "Vemora 1.2.3 is available.\n\nfixes");
}

TEST(UpdateStep, WhiteSpaceNotesStayUnchangedInTheStage) {
  Harness h;
  h.offer("0.7.85", true, 1, R"("  \n")");
  update_step(*h.app, h.app->states(), UpdateTrigger::Report, false);
  EXPECT_EQ(h.stages().back().dump(), R"({"kind":"available","version":"0.7.85","notes":"  \n"})");
  Harness n;
  n.offer("0.7.85", true, 1, "null");
  update_step(*n.app, n.app->states(), UpdateTrigger::Report, false);
  EXPECT_EQ(n.stages().back().dump(), R"({"kind":"available","version":"0.7.85","notes":null})");
}

TEST(UpdatePrefs, SetAutoMovesTheTrayTickOnceTheEntryIsManaged) {
  Harness h;
  shell::TraySpec tray;
  tray.id = "vemora";
  tray.icon = {1, 1, {0, 0, 0, 255}};
  tray.menu.items = {shell::MenuItem::check("update-auto", "Update automatically", true)};
  ASSERT_TRUE(h.app->createTray(std::move(tray)));
  update_set_auto(*h.app, h.app->states(), false);
  EXPECT_EQ(*h.app->menuItemChecked("update-auto"), true);  // no managed entry yet
  h.app->states().manage(std::make_shared<UpdateAutoItem>(UpdateAutoItem{"update-auto"}));
  update_set_auto(*h.app, h.app->states(), false);
  EXPECT_EQ(*h.app->menuItemChecked("update-auto"), false);
  update_set_auto(*h.app, h.app->states(), true);
  EXPECT_EQ(*h.app->menuItemChecked("update-auto"), true);
}

TEST(UpdateSchedule, TheFirstRunComesAfterTheFirstDelay) {
  Harness h;
  h.offer("0.7.84");
  run_update_schedule(*h.app, h.app->states(), std::chrono::milliseconds(1), std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return !h.kinds().empty() && h.kinds().back() == "up-to-date"; }));
  EXPECT_EQ(h.server.manifest_requests(), 1);
}

}  // namespace
}  // namespace desktop::updater
