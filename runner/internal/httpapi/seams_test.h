#pragma once

// Reach into the server's feature objects and their test seams from the handler tests.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runner/internal/httpapi/exec_http.h"
#include "runner/internal/httpapi/flowruns_http.h"
#include "runner/internal/httpapi/hub_http.h"
#include "runner/internal/httpapi/scripts_http.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/httpapi/wake_http.h"

namespace runner::httpapi {

struct HandlerSeams {
  using Transmit = std::function<base::Status(const std::string&, std::string_view)>;
  static void setWolTransmit(Server& s, Transmit t) { wake(s).wolTransmit_ = std::move(t); }
  static void setExecLimit(Server& s, base::Duration d) { exec(s).execLimit_ = d; }
  static void setStayAwake(Server& s, std::shared_ptr<wake::Keeper> k) {
    wake(s).awake_ = std::move(k);
  }
  static ExecHttp& exec(Server& s) { return s.feature<ExecHttp>(); }
  static ScriptsHttp& scripts(Server& s) { return s.feature<ScriptsHttp>(); }
  static WakeHttp& wake(Server& s) { return s.feature<WakeHttp>(); }
  static HubHttp& hub(Server& s) { return s.feature<HubHttp>(); }
  static std::shared_ptr<FlowFrames> flowFrames(Server& s) {
    return s.feature<FlowRunsHttp>().frames_;
  }
  // Replaces the resolvers an earlier option gave git.
  static ServerOption withGitAuth(gitops::GitAuth auth) {
    return [auth = std::move(auth)](ServiceSet& s) { s.gitAuth = auth; };
  }
};

}  // namespace runner::httpapi
