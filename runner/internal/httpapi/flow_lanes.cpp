#include "runner/internal/httpapi/flow_lanes.h"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "core/model/model.h"
#include "runner/internal/agentdef/agentdef.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/fleet/drivers.h"
#include "runner/internal/fleet/fleet_request.h"
#include "runner/internal/flowfile/laws.h"

namespace runner::httpapi {

using base::json::Value;

base::Result<flowrun::Out> laneOutOfReach::Run(const base::Context&, const flowrun::In&) {
  return base::fail(base::errorf("the {} lane cannot run here: {}", base::quote(id_), lack_));
}

FlowLanes flowLanes(const std::shared_ptr<fleet::Dispatcher>& disp, const std::string& project,
                    const std::string& ws, const flowfile::Pair& pair) {
  flowrun::Send send;
  std::string lack;
  if (!disp) {
    lack = "this runner has no fleet to call an agent with";
  } else if (ws.empty()) {
    lack = "an agent works inside a repository, and this run was started without an open project";
  } else {
    // The dispatcher outlives the server's runs: the server closes them before it goes.
    send = [d = disp, ws](const base::Context& ctx, const flowrun::AgentCall& call) {
      return sendToFleet(*d, ctx, ws, call);
    };
  }
  FlowLanes out;
  for (const auto& offer : core::model::orEmpty(pair.Run.Lanes.Lanes)) {
    std::string_view family = flowfile::laneFamily(offer.ID);
    if (family == "agent") {
      if (send) {
        out.lanes[offer.ID] = std::make_shared<flowrun::AgentLane>(agentdef::Dir(project), send);
        out.facts[offer.ID] = {"leaves", "Anthropic"};
      } else {
        out.lanes[offer.ID] = std::make_shared<laneOutOfReach>(offer.ID, lack);
      }
    } else if (family == "human") {
      out.lanes[offer.ID] = std::make_shared<flowrun::HumanLane>();
      out.facts[offer.ID] = {"stays", ""};
    } else if (family == "shell") {
      out.lanes[offer.ID] = std::make_shared<flowrun::ShellLane>();
      out.facts[offer.ID] = {"stays", ""};
    } else if (family == "navigate") {
      out.lanes[offer.ID] = std::make_shared<flowrun::NavigateLane>();
      out.facts[offer.ID] = {"stays", ""};
    }
  }
  return out;
}

std::string firstWord(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    std::string_view s = base::trimUnicodeView(t);
    if (!s.empty() && s != "<nil>") return std::string(s);
  }
  return "";
}

std::pair<fleet::Run, bool> awaitFleetRun(fleet::Dispatcher& disp, const base::Context& ctx,
                                          const std::string& id) {
  auto& reg = disp.registry();
  auto [wake, unsubscribe] = reg.subscribe(id);
  struct Unsubscribe {
    std::function<void()>& fn;
    ~Unsubscribe() { fn(); }
  } guard{unsubscribe};
  for (;;) {
    auto [run, found] = reg.get(id);
    if (!found) return {fleet::Run{}, false};
    if (fleet::finalRunStatus(run.status)) return {std::move(run), true};
    // The tick bounds the wait should a notice never come.
    (void)wake->popFor(std::chrono::seconds(2), ctx);
    if (ctx.done()) return {fleet::Run{}, false};
  }
}

base::Result<flowrun::AgentReply> sendToFleet(fleet::Dispatcher& disp, const base::Context& ctx,
                                              const std::string& ws,
                                              const flowrun::AgentCall& call) {
  auto req = fleet::fleetRequest(ws, disp.canAutoRoute(), call, disp.facade());
  if (!req) return base::fail(req.error());
  auto started = disp.Start(ctx, std::move(*req));
  if (!started) return base::fail(started.error());
  auto [run, ended] = awaitFleetRun(disp, ctx, started->id);
  if (!ended) {
    base::Error why = ctx.err();
    if (why.message().empty()) why = base::Error("the run is gone");
    return base::fail(base::wrapf(why, "прогон {} не дождались: {}", started->id));
  }
  fleet::ResultMap result = fleet::parseStreamResult(disp.registry().events(started->id));
  flowrun::AgentReply reply;
  if (auto it = result.find("outputs"); it != result.end() && it->is_object()) reply.Values = *it;
  if (run.status == "failed") {
    std::string errText = "<nil>";
    if (auto it = result.find("error"); it != result.end() && !it->is_null()) {
      errText = it->is_string() ? it->get<std::string>() : base::json::encode(*it);
    }
    reply.Failed = true;
    reply.Reason = firstWord({run.error, errText});
  } else if (run.status == "cancelled") {
    reply.Failed = true;
    reply.Reason = "прогон агента отменён";
  }
  return reply;
}

}  // namespace runner::httpapi
