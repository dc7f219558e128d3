#pragma once

// Commits: the one way the runner commits, the author a client may name, and the author names
// of agents.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::gitops {

// The domain of every agent author's e-mail.
inline constexpr std::string_view kAgentMailDomain = "agents.vemora.localhost";
inline constexpr std::string_view kAuthorRuleText = "author must be a plain name and email";

// An author named by a client.
struct commitAuthor {
  std::string Name;
  std::string Email;

  // The name or the e-mail is blank.
  bool empty() const;
  // Both non-blank, neither holds "<", ">" or a line break, the e-mail has an "@" and the name
  // does not begin with "-".
  bool valid() const;
  // "--author=<name> <<email>>".
  std::string arg() const;
};

// Stages the paths (all changes when none are given, nothing for an amend without paths),
// commits everything staged, and answers the short hash of the new HEAD. An author that is
// neither empty nor valid is an input error.
base::Result<std::string> commitAll(const base::Context& ctx, const GitAuth& auth,
                                    const std::string& dir, const std::string& message,
                                    const std::vector<std::string>& paths, bool amend,
                                    const std::string& authorName, const std::string& authorEmail);

struct AgentAuthor {
  std::string name;
  std::string email;
};
// "Codex (gpt)" <codex@kAgentMailDomain> and the like.
AgentAuthor agentAuthorOf(std::string_view agent, std::string_view model);
std::string agentDisplayName(std::string_view agent);
std::string agentSlug(std::string_view agent);
// "opus", "sonnet", "haiku", "fable", "gpt" or "gemini", the first that occurs in the model
// text; empty when none does.
std::string shortModelName(std::string_view model);

}  // namespace runner::gitops
