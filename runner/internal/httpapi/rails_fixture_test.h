#pragma once

// Real git, the control stand-in, and a server over both, with none of the machine's model
// credentials in the settings the manager hands the features.

#include <memory>
#include <string>
#include <vector>

#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/fleet/runs.h"
#include "runner/internal/httpapi/git_fixture_test.h"
#include "runner/internal/httpapi/run_wait_test.h"
#include "runner/internal/httpapi/server.h"
#include "tests/support/control/control.h"

namespace runner::httpapi {

class RailsFixture : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* v : {"VEMORA_LLM_KEY", "ANTHROPIC_API_KEY", "VEMORA_M2M_TOKEN",
                          "VEMORA_LLM_MODEL", "TERMINAL_TOKEN"}) {
      env_.unset(v);
    }
    env_.set("VEMORA_CONTROL_URL", svc_.url());
    setting("VEMORA_CONTROL_URL", svc_.url());
  }
  // A setting as the runner's entry would hand it down; "" unsets it. Before startServer, for
  // the dispatcher's drivers take theirs when it is made.
  void setting(const std::string& name, const std::string& value) {
    m_->Env = m_->Env.with(name, value);
  }
  vemcode::Access facade() const { return {m_->Env, m_->Home}; }
  void TearDown() override {
    server_.reset();
    disp_.reset();
    GitFixture::TearDown();
  }

  // The server that serve() calls, with a dispatcher when asked.
  void startServer(bool withFleet, std::vector<ServerOption> options = {}) {
    // Programs that are not there: a run that reaches its tool fails at once.
    if (withFleet) {
      disp_ = fleet::NewDispatcher(m_, nullptr, root_ + "/no-claude", root_ + "/no-codex", 2);
    }
    server_ = NewServer(m_, kToken, {}, disp_, std::move(options));
    server_->Register(mux_);
  }

  fleet::Run waitFinal(const std::string& id) { return waitFinalRun(disp_->registry(), id); }

  testsupport::ControlService svc_;
  std::shared_ptr<fleet::Dispatcher> disp_;
};

}  // namespace runner::httpapi
