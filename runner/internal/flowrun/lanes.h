#pragma once

// The lanes a flow run executes on: an agent through an injected sender, a shell command, and
// the human and guide lanes that park the run until a person answers. None keeps anything between
// calls, so one lane serves any number of runs at once.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/flowrun/agent_call.h"
#include "runner/internal/flowrun/run.h"

namespace runner::flowrun {

// What an agent run produced.
struct AgentReply {
  base::json::Value Values = base::json::Value::object();
  bool Failed = false;
  std::string Reason;
};

// Starts an agent run somewhere and waits for its end.
using Send = std::function<base::Result<AgentReply>(const base::Context&, const AgentCall&)>;

class AgentLane : public Lane {
 public:
  AgentLane(std::string agents, Send send) : agents_(std::move(agents)), send_(std::move(send)) {}
  std::string ID() const override { return "agent.claude"; }
  base::Result<Out> Run(const base::Context& ctx, const In& in) override;

 private:
  std::string agents_;  // the folder of the project's agent definitions
  Send send_;           // may be empty
};

// The whole output of a shell step is held at most this large; a step that writes more is ended
// there and fails.
inline constexpr size_t kShellOutputLimit = 16u << 20;
// Once a step's shell has ended (its background jobs with it), a descendant that escaped its group
// and still holds the output gets this long.
inline constexpr base::Duration kShellWaitDelay = std::chrono::seconds(5);

// The longest a shell step may run; past it its process group is killed and the step fails.
inline constexpr base::Duration kShellStepLimit = std::chrono::minutes(30);

class ShellLane : public Lane {
 public:
  explicit ShellLane(base::Duration limit = kShellStepLimit, size_t outputLimit = kShellOutputLimit)
      : limit_(limit), outputLimit_(outputLimit) {}
  std::string ID() const override { return "shell.local"; }
  // The step's `cwd` follows the workspace path rules: a relative slash path inside the step's
  // folder, no ".git" segment.
  base::Result<Out> Run(const base::Context& ctx, const In& in) override;

 private:
  base::Duration limit_;
  size_t outputLimit_;
};

class HumanLane : public Lane {
 public:
  std::string ID() const override { return "human"; }
  base::Result<Out> Run(const base::Context& ctx, const In& in) override;
};

class NavigateLane : public Lane {
 public:
  std::string ID() const override { return "navigate"; }
  base::Result<Out> Run(const base::Context& ctx, const In& in) override;
};

// The instruction an agent step sends: the definition's prompt, the inputs as indented JSON
// with sorted keys, and what to reply with.
std::string instruction(const agentdef::Def& def, const In& in);

}  // namespace runner::flowrun
