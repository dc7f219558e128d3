#include "runner/internal/flowrun/lanes.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/fs.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "core/model/model.h"
#include "runner/internal/agentdef/agentdef.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::flowrun {

using base::json::Value;

namespace {

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::quote(names[i]);
  }
  return out;
}

Out parked() {
  Out out;
  out.Values = Value::object();
  out.Waiting = true;
  return out;
}

}  // namespace

std::string instruction(const agentdef::Def& def, const In& in) {
  std::string text(base::trimUnicodeView(def.prompt));
  text += "\n\n";
  if (in.Inputs && !in.Inputs->empty()) {
    text += "Inputs by port (JSON):\n";
    text += base::json::encodeIndent(core::model::freeValue(*in.Inputs));
    text += "\n\n";
  }
  if (!in.Outs.empty()) {
    text += "Reply with ONLY a JSON object having exactly these keys: " + quotedList(in.Outs) +
            ". No prose, no code fences.";
  } else {
    text += "This step declares no output ports. Reply with a short report of what you did.";
  }
  return text;
}

base::Result<Out> AgentLane::Run(const base::Context& ctx, const In& in) {
  std::string name(base::trimUnicodeView(in.Body.Agent));
  if (name.empty()) {
    return base::fail(base::errorf("step {} on the agent.claude lane does not name an agent",
                                   base::quote(in.Step)));
  }
  if (!send_) {
    return base::fail(base::errorf("step {}: the agent.claude lane was built without a sender",
                                   base::quote(in.Step)));
  }
  auto def = agentdef::Load(agents_, name);
  if (!def) return base::fail(def.error());

  AgentCall call;
  call.Def = *def;
  call.Prompt = instruction(*def, in);
  call.Outs = in.Outs;
  call.Dir = in.Dir;
  auto reply = send_(ctx, call);
  if (!reply) {
    return base::fail(base::wrapf(reply.error(), "agent {} was not called: {}", base::quote(name)));
  }

  Out out;
  out.Failed = reply->Failed;
  std::string reason(base::trimUnicodeView(reply->Reason));
  if (out.Failed && reason.empty()) reason = "the run failed and the fleet did not say why";
  Value values = Value::object();
  std::vector<std::string> missing;
  for (const auto& key : in.Outs) {
    auto it = reply->Values.is_object() ? reply->Values.find(key) : reply->Values.end();
    if (reply->Values.is_object() && it != reply->Values.end()) {
      values[key] = *it;
    } else {
      missing.push_back(key);
    }
  }
  out.Values = std::move(values);
  if (!missing.empty() && !out.Failed) {
    out.Failed = true;
    reason = "reply without the declared key " + quotedList(missing);
  }
  if (out.Failed) out.Reason = fmt::format("agent {}: {}", base::quote(name), reason);
  return out;
}

base::Result<Out> ShellLane::Run(const base::Context& ctx, const In& in) {
  std::string command(base::trimUnicodeView(in.Body.Run));
  if (command.empty()) {
    return base::fail(
        base::errorf("step {} on the {} lane has no command to run", base::quote(in.Step), ID()));
  }
  base::proc::Command cmd;
  cmd.argv = {"sh", "-lc", command};
  cmd.dir = in.Dir;
  if (!in.Body.Cwd.empty()) {
    // The flow may come from a cloned repository: its folder stays inside the project.
    if (in.Dir.empty()) {
      return base::fail(base::inputErr(
          fmt::format("step {}: a cwd needs a project folder to lie in", base::quote(in.Step))));
    }
    auto dir = paths::checkedPath(in.Dir, in.Body.Cwd);
    if (!dir) {
      return base::fail(base::wrapf(dir.error(), "step {}: cwd {}: {}", base::quote(in.Step),
                                    base::quote(in.Body.Cwd)));
    }
    cmd.dir = *dir;
  }
  cmd.timeout = limit_;
  // The command may come from a cloned repository's flows: it never sees the runner's secrets.
  cmd.env = runnerenv::Environ();
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.combineOutput = true;
  cmd.captureLimit = outputLimit_;
  cmd.endAtCaptureLimit = true;
  // The step is the shell: what it leaves running in the background ends with it.
  cmd.endGroupAtExit = true;
  cmd.waitDelay = kShellWaitDelay;
  base::proc::Outcome done = base::proc::run(ctx, std::move(cmd));
  if (!done.started) return base::fail(done.status.error());
  if (!done.ok() && !done.status.error().is(base::proc::kExitError) &&
      !done.status.error().is(base::proc::kWaitDelay) && !done.canceled && !done.timedOut) {
    return base::fail(done.status.error());
  }
  if (done.stdoutTruncated) {
    return base::fail(base::errorf(
        "step {}: the command wrote more than its {} of output, so it was stopped there and its "
        "values would be cut short",
        base::quote(in.Step), base::sizeText(outputLimit_)));
  }
  Out out;
  if (done.timedOut) {
    out.Failed = true;
    out.Reason = fmt::format("command ran past its time limit of {}", base::formatDuration(limit_));
  } else if (!done.state.success()) {
    out.Failed = true;
    out.Reason = fmt::format("command exited with code {}", done.exitCode());
  }
  if (!in.Outs.empty()) {
    Value values = Value::object();
    for (const auto& name : in.Outs) values[name] = done.stdoutText;
    out.Values = std::move(values);
  }
  return out;
}

base::Result<Out> HumanLane::Run(const base::Context&, const In&) { return parked(); }

base::Result<Out> NavigateLane::Run(const base::Context&, const In&) { return parked(); }

}  // namespace runner::flowrun
