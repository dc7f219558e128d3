#pragma once

// Real git in a sandbox, with the stand-ins of docker and the install tools first on PATH and
// their records in the sandbox; a manager on the sandbox's ~/.vemora.

#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/gitops/git_sandbox_test.h"
#include "runner/internal/worlds/manager.h"

namespace runner::worlds {

inline const base::Context bg = base::Context::background();

class WorldFixture : public gitsandbox::GitSandbox {
 protected:
  void SetUp() override {
    GitSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.set("PATH", std::string(VEMORA_SUPPORT_BIN) + ":" + base::envOr("PATH", "/usr/bin:/bin"));
    env_.set("FAKE_COMPOSE_LOG", root_ + "/compose.log");
    env_.set("FAKE_INSTALL_LOG", root_ + "/installs.log");
    for (const char* name : {"FAKE_COMPOSE", "FAKE_COMPOSE_ON", "FAKE_COMPOSE_TEXT",
                             "FAKE_INSTALL_TEXT", "FAKE_NPM_INSTALL", "VEMORA_WORLD"}) {
      env_.unset(name);
    }
    extraEnv();
    manager_ = NewManager(root_ + "/home/.vemora", root_ + "/home");
  }
  void TearDown() override {
    if (manager_) manager_->Close();
    manager_.reset();
  }
  // Variables a test sets before the manager and its threads exist.
  virtual void extraEnv() {}

  // The compose calls: "<folder relative to the worlds folder>\t<args>".
  std::vector<std::string> composeCalls() const { return lines(root_ + "/compose.log"); }
  std::vector<std::string> lines(const std::string& file) const {
    std::vector<std::string> out;
    auto text = base::fs::readFile(file);
    if (!text) return out;
    for (auto& line : base::split(*text, '\n')) {
      if (line.empty()) continue;
      std::string prefix = worldsDir() + "/";
      if (line.starts_with(prefix)) line = line.substr(prefix.size());
      out.push_back(line);
    }
    return out;
  }
  std::string worldsDir() const { return root_ + "/home/.vemora/worlds"; }
  std::string read(const std::string& path) const {
    return base::fs::readFile(path).value_or("<none>");
  }
  // A repository whose main branch also holds `files`.
  std::string project(const std::string& rel,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, data] : files) write(rel + "/" + name, data);
    return repo(rel);
  }

  std::shared_ptr<Manager> manager_;
};

}  // namespace runner::worlds
