#pragma once

// MOX's tests on the headless shell: the windows "main" and "mox" of the program and his state
// from a spot file in a temporary folder. Calls go to `dispatch` when given (the program's command
// dispatcher, for the suites above the command table), else are answered as unknown.

#include <functional>
#include <memory>
#include <string>

#include "desktop/src/mox_pet/pet_state.h"
#include "desktop/src/shell/headless_app.h"
#include "desktop/src/shell/test_util.h"
#include "tests/support/tempdir.h"

namespace desktop::mox_pet::testing {

using Dispatch = std::function<bool(shell::App&, const shell::Invoke&)>;

class PetApp {
 public:
  explicit PetApp(Dispatch dispatch = {}) {
    shell::Builder b;
    b.invokeHandler([slot = slot_, dispatch = std::move(dispatch)](const shell::Invoke& call) {
      return dispatch && *slot != nullptr && dispatch(**slot, call);
    });
    shell::AppConfig config = shell::testing::mainWindowConfig(shell::Page::local("index.html"));
    shell::WindowSpec mox;
    mox.label = "mox";
    mox.page = shell::Page::local("mox.html");
    mox.size = {116, 116};
    mox.visible = false;
    mox.transparent = true;
    config.windows.push_back(mox);
    app = std::make_unique<shell::HeadlessApp>(b, config, shell::testing::envOf({}));
    *slot_ = app.get();
    (void)app->start();
    state = load_pet_state(spot());
    app->states().manage(state);
  }
  ~PetApp() { *slot_ = nullptr; }

  std::string spot() const { return tmp.path() + "/data/mox-pet-spot"; }

  // The events sent to the window "mox" under that name, in order.
  std::vector<shell::Json> sent(const std::string& event) const {
    std::vector<shell::Json> out;
    for (const auto& e : app->emitted()) {
      if (e.target == "mox" && e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  shell::HeadlessApp::Answer call(const std::string& command,
                                  shell::Json payload = shell::Json::object(),
                                  std::string_view from = "mox") {
    auto a = app->invoke(from, command, shell::Invoke::Payload(std::move(payload)));
    return a ? *a : shell::HeadlessApp::Answer{false, shell::Json("no answer")};
  }

  testsupport::TempDir tmp;
  std::shared_ptr<shell::App*> slot_ = std::make_shared<shell::App*>(nullptr);
  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<PetState> state;
};

}  // namespace desktop::mox_pet::testing
