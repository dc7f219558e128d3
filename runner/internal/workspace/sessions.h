#pragma once

// The session list of a workspace: live terminals, ended ones with a transcript, and the
// conversations the agent tools recorded for the workspace folder, merged newest first.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "runner/internal/journal/sessions.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/terminal/transcript.h"

namespace runner::workspace {

// One conversation an agent tool recorded on this machine.
struct AgentConversation {
  std::string agent;  // "claude" or "codex"
  std::string id;
  std::string title;
  std::string project;
  std::string branch;
  base::SysTime lastActivity;
  int64_t context = 0;
  int64_t window = 0;
  std::string model;
};

// Where the agent tools keep their logs: empty (no logs) until the runner's assembly sets it from
// the home folder; tests point it at fixture folders.
using SessionRootsSource = std::function<base::Result<journal::SessionRoots>()>;
extern SessionRootsSource sessionRoots;

// The conversations recorded for a folder, newest first, at most `limit` (50 when limit <= 0).
// Replaceable; by default the agent tools' logs under sessionRoots.
using AgentConversationSource =
    std::function<std::vector<AgentConversation>(const std::string& folder, int64_t limit)>;
extern AgentConversationSource agentConversations;

struct SessionEntry {
  std::string kind;  // "shell", "record" or "agent"
  std::string agent;
  std::string id;
  std::string title;
  std::string project;
  std::string branch;
  bool live = false;
  bool attached = false;
  bool busy = false;
  base::SysTime lastActivity;
  int64_t context = 0;
  int64_t window = 0;
  std::string model;
  std::string reason;
  int64_t bytes = 0;

  base::json::Value toJSON() const;
};

std::vector<SessionEntry> mergeSessions(const std::vector<terminal::LiveInfo>& live,
                                        const std::vector<terminal::Record>& records,
                                        const std::vector<AgentConversation>& agents,
                                        int64_t limit);

}  // namespace runner::workspace
