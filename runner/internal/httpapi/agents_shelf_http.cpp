#include "runner/internal/httpapi/agents_shelf_http.h"

#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/fleet/fleet_request.h"
#include "runner/internal/flowrun/agent_call.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/flow_home.h"

namespace runner::httpapi {

using runner::fleet::fleetRequest;

namespace {

base::json::Value shelfAgent(const agentdef::Def& d) {
  base::json::Value v = base::json::Value::object();
  v["name"] = d.name;
  v["prompt"] = d.prompt;
  v["model"] = d.model;
  v["tools"] = base::json::Value::array();
  for (const auto& t : d.tools) v["tools"].push_back(t);
  v["readOnly"] = d.readOnly;
  v["isolation"] = d.isolation;
  v["description"] = d.description;
  v["rail"] = d.rail;
  return v;
}

}  // namespace

std::string callPrompt(std::string_view task, const agentdef::Def& def) {
  std::string prompt = base::trim(base::trimUnicodeView(def.prompt));
  std::string asked = base::trim(base::trimUnicodeView(task));
  if (!asked.empty()) prompt += "\n\nThe person calling you asks for this now:\n" + asked;
  return prompt;
}

void AgentsShelfHttp::handleAgentShelf(W& w, R& r) {
  auto home = flowHome(w, *m_, r.queryValue("ws"));
  if (!home) return;
  const std::string folder = agentdef::Dir(home->project);
  auto names = agentdef::List(folder);
  if (!names) return writeErr(w, 500, "agents_unreadable", names.error().message());
  base::json::Value agents = base::json::Value::array();
  base::json::Value broken = base::json::Value::array();
  for (const auto& name : *names) {
    auto def = agentdef::Load(folder, name);
    if (def) {
      agents.push_back(shelfAgent(*def));
      continue;
    }
    base::json::Value b = base::json::Value::object();
    b["name"] = name;
    b["reason"] = def.error().message();
    broken.push_back(std::move(b));
  }
  base::json::Value out = base::json::Value::object();
  out["agents"] = std::move(agents);
  out["broken"] = std::move(broken);
  writeJSON(w, 200, out);
}

void AgentsShelfHttp::handleAgentCall(W& w, R& r) {
  const std::string ws = base::trim(r.queryValue("ws"));
  if (ws.empty()) {
    return writeErr(w, 400, "no_workspace",
                    "an agent works inside a repository: name the workspace with ?ws=");
  }
  auto home = flowHome(w, *m_, ws);
  if (!home) return;
  auto def = agentdef::Load(agentdef::Dir(home->project), r.pathValue("name"));
  if (!def) return writeErr(w, 404, "agent_unreadable", def.error().message());
  if (!disp_) return writeErr(w, 503, "no_fleet", "this runner has no fleet to call an agent with");

  // The task is optional: a body that is missing or not JSON leaves the prompt alone.
  std::string task;
  auto body = decodeJSON(r, {"task"});
  if (refuseOversized(w, body)) return;
  if (body) {
    if (auto it = body->find("task"); it != body->end() && it->is_string()) {
      task = it->get<std::string>();
    }
  }
  flowrun::AgentCall call;
  call.Prompt = callPrompt(task, *def);
  call.Def = std::move(*def);
  auto req = fleetRequest(ws, disp_->canAutoRoute(), call, disp_->facade());
  if (!req) return writeErr(w, 409, "rail_absent", req.error().message());
  const std::string driver = req->driver;
  auto run = disp_->Start(r.context(), std::move(*req));
  if (!run) return writeErr(w, 400, "run_not_started", run.error().message());
  base::json::Value out = base::json::Value::object();
  out["runId"] = run->id;
  out["driver"] = driver;
  writeJSON(w, 200, out);
}

std::vector<Route> AgentsShelfHttp::routes() {
  Rows<AgentsShelfHttp> on(this);
  // clang-format off
  return {
      {"/agents", {on.get(&AgentsShelfHttp::handleAgentShelf)}},
      {"/agents/{name}/run", {on.post(&AgentsShelfHttp::handleAgentCall)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
