#include "desktop/src/companion/companion_answers.h"

namespace desktop::companion::answers {

using base::json::Value;

std::string companion_status(const Value& agents, const Value& management, bool ok) {
  Value v = Value::object();
  v["agents"] = agents;
  v["agentsAgeMs"] = 1200;
  v["management"] = management;
  v["ok"] = ok;
  return base::json::encode(v);
}

Value capability(bool installed, bool authenticated, const std::string& version) {
  Value v = Value::object();
  v["installed"] = installed;
  if (authenticated) v["authenticated"] = true;
  v["authMethod"] = authenticated ? "subscription" : "";
  if (!version.empty()) v["version"] = version;
  v["runtime"] = "node";
  v["loginSupported"] = true;
  v["logoutSupported"] = true;
  v["note"] = "";
  return v;
}

std::string workspaces(const std::vector<WorkspaceRow>& rows) {
  Value a = Value::array();
  for (const auto& r : rows) {
    Value w = Value::object();
    w["id"] = r.id;
    w["name"] = r.id;
    if (!r.path.empty()) w["path"] = r.path;
    w["branch"] = r.branch;
    w["dirty"] = r.dirty;
    a.push_back(std::move(w));
  }
  return base::json::encode(a);
}

std::string stats(const std::vector<SessionRow>& rows) {
  Value sessions = Value::array();
  for (const auto& r : rows) {
    Value s = Value::object();
    s["sid"] = r.sid;
    s["scope"] = r.scope;
    s["cmd"] = r.cmd;
    s["busy"] = false;
    s["waiting"] = r.waiting;
    s["attached"] = r.attached;
    sessions.push_back(std::move(s));
  }
  Value v = Value::object();
  v["machine"] = {{"cpus", 8}, {"memTotalKb", 16000000}, {"load1", 0.5}};
  v["sessions"] = std::move(sessions);
  return base::json::encode(v);
}

std::string journal_sessions(const std::vector<std::string>& projects) {
  Value sessions = Value::array();
  int n = 0;
  for (const auto& p : projects) {
    Value s = Value::object();
    s["agent"] = "claude";
    s["id"] = "s" + std::to_string(n++);
    s["title"] = "work";
    if (!p.empty()) s["project"] = p;
    s["lastActivity"] = "2026-12-14T10:00:00Z";
    sessions.push_back(std::move(s));
  }
  Value v = Value::object();
  v["sessions"] = std::move(sessions);
  return base::json::encode(v);
}

}  // namespace desktop::companion::answers
