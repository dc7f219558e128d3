#pragma once

// Sign-ins and sign-outs of the agent tools, run through each tool's own commands.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "runner/internal/fleet/agent_capability.h"
#include "runner/internal/fleet/agents.h"

namespace runner::fleet {

struct AgentManagementStatus {
  bool loginInProgress = false;
  std::string lastError;

  base::json::Value toJSON() const;
};

// The longest a sign-in may wait for the person to finish it; past it the tool is ended.
inline constexpr base::Duration kLoginLimit = std::chrono::minutes(10);

// Where the "not installed" message of the Antigravity sign-in sends the user.
inline constexpr std::string_view kAntigravityInstallGuide = "https://antigravity.google/docs/cli";

class AgentManager {
 public:
  // Sign-ins that end make `cache` probe again.
  AgentManager(AgentBinaries bins, std::shared_ptr<AgentCache> cache);
  ~AgentManager();
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  // Starts a sign-in, or finds one running. "gemini" opens the Antigravity program in a terminal
  // window of its own and is done once the window started.
  base::Status StartLogin(std::string_view provider);
  // Runs the sign-out command and waits for it, at most the sign-out limit.
  base::Status Logout(const base::Context& ctx, std::string_view provider);
  // Exactly the four providers.
  std::map<std::string, AgentManagementStatus> Status() const;
  // Kills the running sign-ins and waits until their ends are recorded.
  void Close();

 private:
  friend struct AgentManagerSeams;
  base::Status startManaged(const std::string& provider, const std::string& program,
                            std::vector<std::string> args);
  base::Status startInteractive(const std::string& provider, const std::string& program);
  void waitFor(std::string provider, std::shared_ptr<base::proc::Process> p);
  // Waits until every sign-in started so far has ended by itself and been recorded.
  void awaitEnds();

  AgentBinaries bins_;
  std::shared_ptr<AgentCache> cache_;
  // The program that opens a terminal window: "-e" and the command follow it.
  std::string terminalProgram_ = "x-terminal-emulator";
  base::Duration logoutLimit_ = std::chrono::seconds(15);
  base::Duration loginLimit_ = kLoginLimit;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<base::proc::Process>> processes_;
  std::map<std::string, AgentManagementStatus> states_;
  std::map<std::string, std::jthread> waiters_;
};

}  // namespace runner::fleet
