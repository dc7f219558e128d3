#pragma once

// Reach into the server's feature objects and their test seams from the handler tests.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runner/internal/httpapi/exec_http.h"
#include "runner/internal/httpapi/scripts_http.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/httpapi/wake_http.h"

namespace runner::httpapi {

struct HandlerSeams {
  using Transmit = std::function<base::Status(const std::string&, std::string_view)>;
  static void setWolTransmit(Server& s, Transmit t) { s.wake_->wolTransmit_ = std::move(t); }
  static void setExecLimit(Server& s, base::Duration d) { s.exec_->execLimit_ = d; }
  static void setStayAwake(Server& s, std::shared_ptr<wake::Keeper> k) {
    s.wake_->awake_ = std::move(k);
  }
  static ExecHttp& exec(Server& s) { return *s.exec_; }
  static ScriptsHttp& scripts(Server& s) { return *s.scriptsHttp_; }
  static WakeHttp& wake(Server& s) { return *s.wake_; }
  static HubHttp& hub(Server& s) { return *s.hub_; }
  // Replaces the resolvers an earlier option gave git.
  static ServerOption withGitAuth(gitops::GitAuth auth) {
    return [auth = std::move(auth)](Server& s) { s.gitAuth_ = auth; };
  }
};

}  // namespace runner::httpapi
