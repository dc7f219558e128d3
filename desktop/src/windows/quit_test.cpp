#include "desktop/src/windows/quit.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "desktop/src/context/acl.h"
#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_runner.h"

namespace desktop::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::HeadlessApp;
using Clock = std::chrono::steady_clock;

// Time that moves only when the waiting loop sleeps; actions are due at set moments of it. The
// loops that request_quit starts are kept for the test to run.
struct FakeTime {
  Clock::time_point zero = Clock::time_point() + 1000h;
  std::chrono::milliseconds at{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> actions;
  std::deque<std::function<void()>> loops;

  QuitClock clock() {
    return {[this] { return zero + at; },
            [this](std::chrono::milliseconds d) {
              auto end = at + d;
              while (!actions.empty() && actions.begin()->first <= end) {
                auto it = actions.begin();
                at = it->first;
                auto fn = std::move(it->second);
                actions.erase(it);
                fn();
              }
              at = end;
            },
            [this](std::function<void()> fn) { loops.push_back(std::move(fn)); }};
  }
  void runLoop() {
    auto fn = std::move(loops.front());
    loops.pop_front();
    fn();
  }
};

// The program's own access check: only the hosted IDE's pages may answer the question.
shell::AccessCheck programCheck() {
  auto check = context::AccessCheck::make(context::build_access_tables(context::kDefaultWebBase),
                                          "vemora-page://localhost")
                   .value();
  return [check](std::string_view command, const shell::CallOrigin& o) -> base::Status {
    auto ok = check->check(command, {o.windowLabel, o.webviewLabel, o.url, o.topFrame});
    if (!ok) return base::fail(base::Error(ok.error()));
    return {};
  };
}

class QuitTest : public ::testing::Test {
 protected:
  QuitTest() : app_(shell::Builder{}, config(true), env()) { init(); }

  void init() {
    EXPECT_TRUE(app_.start());
    app_.states().manage(std::make_shared<QuitGate>(time_.clock()));
  }

  base::Environment env() { return shell::testing::envOf({{"HOME", home_.path().string()}}); }

  static shell::AppConfig config(bool withMain) {
    shell::AppConfig c;
    c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
    if (withMain) {
      shell::WindowSpec main;
      main.label = "main";
      main.page = shell::Page::remote("https://app.vemora.app/#runner=x&token=t");
      c.windows = {main};
    }
    c.accessCheck = programCheck();
    return c;
  }

  fs::path appData() { return home_.path() / ".local/share/com.vemora.desktop"; }

  std::vector<std::string> logLines() {
    std::string text = shell::testing::readFile(appData() / "logs/desktop.log");
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      // Past the "YYYY-MM-DD HH:MM:SS " stamp.
      out.push_back(text.substr(start + 20, nl - start - 20));
      start = nl + 1;
    }
    return out;
  }

  std::vector<shell::Json> quitEvents() {
    std::vector<shell::Json> out;
    for (const auto& e : app_.emitted()) {
      if (e.event == "app://quit-requested") {
        EXPECT_EQ(e.target, std::optional<std::string>("main"));
        out.push_back(e.payload);
      }
    }
    return out;
  }

  std::optional<int> exitCode() {
    app_.sync();
    return app_.exitCode();
  }

  shell::testing::TempDir home_;
  FakeTime time_;
  HeadlessApp app_;
};

TEST_F(QuitTest, SilenceLeavesAfterFourSeconds) {
  request_quit(app_, "tray");
  ASSERT_EQ(quitEvents(), std::vector<shell::Json>{shell::Json("tray")});
  EXPECT_EQ(exitCode(), std::nullopt);
  time_.runLoop();
  EXPECT_EQ(time_.at, 4000ms);
  EXPECT_EQ(exitCode(), std::optional<int>(0));
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"quit: asked the window first (reason: tray)",
                                      "quit: the window never answered — leaving anyway"}));
}

TEST_F(QuitTest, WorkingMovesTheDeadline) {
  request_quit(app_, "menu");
  time_.actions.emplace(3900ms, [&] { quit_working(app_); });
  time_.runLoop();
  EXPECT_EQ(time_.at, 29000ms);  // the first check at or after 3.9 s + 25 s
  EXPECT_EQ(exitCode(), std::optional<int>(0));
}

TEST_F(QuitTest, StayingKeepsTheProgram) {
  request_quit(app_, "palette");
  time_.actions.emplace(1100ms, [&] { quit_answered(app_, false); });
  time_.runLoop();
  EXPECT_EQ(time_.at, 1250ms);  // ended at its next check
  EXPECT_EQ(exitCode(), std::nullopt);
  EXPECT_EQ(logLines().back(), "quit: the person chose to stay");
  // A second answer finds nothing open.
  quit_answered(app_, true);
  EXPECT_EQ(exitCode(), std::nullopt);
  EXPECT_EQ(logLines().size(), 2u);
}

TEST_F(QuitTest, AnsweredQuitEnds) {
  request_quit(app_, "tray");
  quit_answered(app_, true);
  EXPECT_EQ(exitCode(), std::optional<int>(0));
}

TEST_F(QuitTest, OnlyTheNewestRequestCanEndIt) {
  request_quit(app_, "tray");
  time_.at = 1000ms;
  request_quit(app_, "menu");
  EXPECT_EQ(quitEvents(), (std::vector<shell::Json>{shell::Json("tray"), shell::Json("menu")}));
  time_.at = 0ms;
  time_.runLoop();  // the first request's loop: replaced, it ends at once
  EXPECT_EQ(time_.at, 250ms);
  EXPECT_EQ(exitCode(), std::nullopt);
  time_.at = 1000ms;
  time_.runLoop();
  EXPECT_EQ(time_.at, 5000ms);
  EXPECT_EQ(exitCode(), std::optional<int>(0));
}

TEST(QuitWithoutAnAnsweringPage, LeavesAtOnce) {
  struct Case {
    const char* what;
    shell::Page page;
    bool failed = false;
  };
  const Case cases[] = {
      {"the console", shell::Page::local("index.html")},
      {"nothing loaded", shell::Page{}},
      {"a failed load of the IDE", shell::Page::remote("https://app.vemora.app/#token=t"), true},
      {"a page of another site", shell::Page::remote("https://elsewhere.example/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell::testing::TempDir home;
    FakeTime time;
    shell::AppConfig config;
    config.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
    shell::WindowSpec main;
    main.label = "main";
    main.page = c.page;
    config.windows = {main};
    config.accessCheck = programCheck();
    HeadlessApp app(shell::Builder{}, config,
                    shell::testing::envOf({{"HOME", home.path().string()}}));
    ASSERT_TRUE(app.start());
    app.states().manage(std::make_shared<QuitGate>(time.clock()));
    if (c.failed) {
      app.failLoad("main", "Error resolving \u201capp.vemora.app\u201d");
      app.sync();
    }
    request_quit(app, "tray");
    // No question, no waiting loop, no pending request: the exit is already on its way.
    EXPECT_TRUE(time.loops.empty());
    {
      auto& gate = app.states().state<QuitGate>();
      std::lock_guard lock(gate.mu);
      EXPECT_FALSE(gate.pending);
    }
    app.sync();
    EXPECT_EQ(app.exitCode(), std::optional<int>(0));
    EXPECT_EQ(time.at, 0ms);
    for (const auto& e : app.emitted()) EXPECT_NE(e.event, "app://quit-requested");
    std::string log =
        shell::testing::readFile(home.path() / ".local/share/com.vemora.desktop/logs/desktop.log");
    EXPECT_NE(log.find("quit: no page in the window can answer (reason: tray) — leaving now"),
              std::string::npos)
        << log;
  }
}

TEST_F(QuitTest, TheIdeLoadedAgainIsAskedAgain) {
  app_.failLoad("main", "offline");
  app_.sync();
  ASSERT_TRUE(app_.navigate("main", shell::Page::remote("https://app.vemora.app/#token=t")));
  request_quit(app_, "menu");
  EXPECT_EQ(quitEvents(), std::vector<shell::Json>{shell::Json("menu")});
  EXPECT_EQ(time_.loops.size(), 1u);
  EXPECT_EQ(exitCode(), std::nullopt);
  quit_answered(app_, true);
  EXPECT_EQ(exitCode(), std::optional<int>(0));
}

TEST_F(QuitTest, WorkingWithoutARequestDoesNothing) {
  quit_working(app_);
  auto& gate = app_.states().state<QuitGate>();
  std::lock_guard lock(gate.mu);
  EXPECT_FALSE(gate.pending);
}

TEST(QuitWithoutMain, ExitsAtOnceSilently) {
  shell::testing::TempDir home;
  shell::AppConfig c;
  c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
  HeadlessApp app(shell::Builder{}, c, shell::testing::envOf({{"HOME", home.path().string()}}));
  ASSERT_TRUE(app.start());
  request_quit(app, "tray");
  app.sync();
  EXPECT_EQ(app.exitCode(), std::optional<int>(0));
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_FALSE(fs::exists(home.path() / ".local/share/com.vemora.desktop/logs/desktop.log"));
}

TEST(CloseHintText, CountsAndTheRegisteredHotkey) {
  const std::string head = "Vemora is still running in the background — Alt+Space opens it again.";
  const std::string tail =
      " Use Quit (Ctrl+Alt+Q) to close it for good; it will ask what to do with the shells.";
  EXPECT_EQ(close_hint_text(std::nullopt, "Alt+Space"), head + tail);
  EXPECT_EQ(close_hint_text(0, "Alt+Space"), head + tail);
  EXPECT_EQ(close_hint_text(1, "Alt+Space"), head + " One shell keeps running." + tail);
  EXPECT_EQ(close_hint_text(3, "Alt+Space"), head + " 3 shells keep running." + tail);
  EXPECT_EQ(close_hint_text(12345, "Alt+Space"), head + " 12345 shells keep running." + tail);
  EXPECT_EQ(close_hint_text(std::nullopt, ""),
            "Vemora is still running in the background — its tray icon opens it again." + tail);
}

class CloseHintTest : public QuitTest {
 protected:
  CloseHintTest() {
    fs::create_directories(appData());  // the program keeps its token there
    state_ = std::make_shared<runner_link::RunnerState>("tok", "https://app.vemora.app",
                                                        appData() / "workspaces",
                                                        runner_link::RunnerHost(runner_.address()));
    app_.states().manage(state_);
  }

  std::vector<std::string> dialogsNow() {
    app_.sync();
    return app_.dialogs();
  }

  testsupport::FakeRunner runner_;
  std::shared_ptr<runner_link::RunnerState> state_;
};

TEST_F(CloseHintTest, OfferedOnceUntilTheMarkerGoes) {
  runner_.health(R"({"ok":true,"busy":4,"liveShells":2})");
  app_.queueConfirmAnswer(true);  // "Got it"
  offer_close_hint(app_);
  // The marker is there before the dialog is.
  EXPECT_EQ(shell::testing::readFile(appData() / "close-hint-seen"), "1");
  ASSERT_TRUE(testsupport::eventually([&] { return dialogsNow().size() == 1; }));
  EXPECT_EQ(dialogsNow()[0], "confirm: Vemora keeps running: " + close_hint_text(4, ""));
  offer_close_hint(app_);
  state_->threads.join();
  EXPECT_EQ(dialogsNow().size(), 1u);
  EXPECT_TRUE(quitEvents().empty());
  EXPECT_EQ(runner_.seen().at(0).authorization, "Bearer tok");

  fs::remove(appData() / "close-hint-seen");
  app_.queueConfirmAnswer(true);
  offer_close_hint(app_);
  state_->threads.join();
  EXPECT_EQ(dialogsNow().size(), 2u);
}

TEST_F(CloseHintTest, AnyOtherAnswerAsksToQuit) {
  runner_.stop();  // silent: no shell sentence
  app_.queueConfirmAnswer(false);
  offer_close_hint(app_);
  state_->threads.join();
  EXPECT_EQ(dialogsNow(),
            std::vector<std::string>{"confirm: Vemora keeps running: " + close_hint_text({}, "")});
  EXPECT_EQ(quitEvents(), std::vector<shell::Json>{shell::Json("close-hint")});
}

TEST_F(QuitTest, NoCloseHintWithoutRunnerState) {
  offer_close_hint(app_);
  EXPECT_FALSE(fs::exists(appData() / "close-hint-seen"));
  EXPECT_TRUE(app_.dialogs().empty());
}

}  // namespace
}  // namespace desktop::windows
