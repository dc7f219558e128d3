#include "desktop/src/shell/state_bag.h"

#include <gtest/gtest.h>

#include "desktop/src/shell/headless_app.h"

namespace desktop::shell {
namespace {

struct RunnerState {
  int generation = 0;
};
struct QuitGate {};

// Counts its end, and on its way out looks the bag up as an owner's joined thread would.
struct Watcher {
  StateBag* bag = nullptr;
  int* ended = nullptr;
  bool* sawItselfAtEnd = nullptr;
  ~Watcher() {
    ++*ended;
    if (bag != nullptr && sawItselfAtEnd != nullptr)
      *sawItselfAtEnd = bag->tryState<Watcher>() != nullptr;
  }
};

TEST(StateBag, LookedUpByTypeFirstRegistrationWins) {
  StateBag bag;
  EXPECT_EQ(bag.tryState<RunnerState>(), nullptr);
  EXPECT_TRUE(bag.manage(std::make_shared<RunnerState>(RunnerState{4})));
  EXPECT_FALSE(bag.manage(std::make_shared<RunnerState>(RunnerState{9})));
  EXPECT_EQ(bag.state<RunnerState>().generation, 4);
  EXPECT_EQ(bag.tryState<QuitGate>(), nullptr);
}

TEST(StateBagDeathTest, AMissingStateEndsTheProgramWithItsName) {
  StateBag bag;
  EXPECT_DEATH((void)bag.state<QuitGate>(),
               "state\\(\\) called before manage\\(\\) for desktop::shell::\\(anonymous "
               "namespace\\)::QuitGate");
}

TEST(StateBag, DropEndsTheValuesAndLaterLookupsFindNothing) {
  StateBag bag;
  int ended = 0;
  bool sawItself = true;
  bag.manage(std::make_shared<Watcher>(&bag, &ended, &sawItself));
  bag.manage(std::make_shared<RunnerState>(RunnerState{2}));
  bag.drop();
  EXPECT_EQ(ended, 1);
  // The value's own end already finds the bag empty, and does not deadlock on it.
  EXPECT_FALSE(sawItself);
  EXPECT_EQ(bag.tryState<Watcher>(), nullptr);
  EXPECT_EQ(bag.tryState<RunnerState>(), nullptr);
  // A fresh registration after the drop is a first one again.
  EXPECT_TRUE(bag.manage(std::make_shared<RunnerState>(RunnerState{3})));
  EXPECT_EQ(bag.state<RunnerState>().generation, 3);
}

// The app's state ends at shutdown while the app is whole: a value's end may still call it.
TEST(StateBag, TheAppEndsItsStateWhileItStillStands) {
  int ended = 0;
  bool sawItself = true;
  bool appAnswered = false;
  struct CallsTheApp {
    App* app;
    bool* answered;
    ~CallsTheApp() { *answered = app->info().identifier == "sh.vemora.test" && !app->hasTray("x"); }
  };
  {
    AppConfig config;
    config.info.identifier = "sh.vemora.test";
    HeadlessApp app(Builder{}, config);
    app.states().manage(std::make_shared<Watcher>(&app.states(), &ended, &sawItself));
    app.states().manage(std::make_shared<CallsTheApp>(&app, &appAnswered));
  }
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(sawItself);
  EXPECT_TRUE(appAnswered);
}

}  // namespace
}  // namespace desktop::shell
