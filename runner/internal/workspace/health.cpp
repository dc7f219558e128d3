#include <unistd.h>

#include "runner/internal/terminal/registry.h"
#include "runner/internal/workspace/answer.h"
#include "runner/internal/workspace/server.h"

namespace runner::workspace {

base::json::Value AgentCapability::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["installed"] = installed;
  base::json::omitEmpty(v, "authenticated", authenticated);
  base::json::omitEmpty(v, "authMethod", authMethod);
  base::json::omitEmpty(v, "version", version);
  base::json::omitEmpty(v, "runtime", runtime);
  base::json::omitEmpty(v, "loginSupported", loginSupported);
  base::json::omitEmpty(v, "logoutSupported", logoutSupported);
  base::json::omitEmpty(v, "note", note);
  return v;
}

void Server::handleHealthz(W& w, R& r) {
  AgentsView view = agentsView(r);
  base::json::Value agents = base::json::Value::object();
  for (const auto& [name, cap] : view.agents) agents[name] = cap.toJSON();  // std::map: key order
  int64_t liveShells = terms_ ? static_cast<int64_t>(terms_->LiveCount()) : 0;
  // Members in key order, as a map writes them.
  base::json::Value v = base::json::Value::object();
  v["agents"] = std::move(agents);
  v["agentsAgeMs"] = view.ageMs;
  v["build"] = std::string(kBuild);
  v["busy"] = busyCount();
  v["companion"] = true;
  v["liveShells"] = liveShells;
  v["ok"] = true;
  v["pid"] = static_cast<int64_t>(::getpid());
  v["workspaces"] = true;
  writeJSON(w, 200, v);
}

}  // namespace runner::workspace
