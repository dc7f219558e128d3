#include "runner/internal/gitops/git_author.h"

#include "base/error.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "runner/internal/gitops/gitcmd.h"

namespace runner::gitops {
namespace {

bool plain(std::string_view s) { return s.find_first_of("<>\n\r") == std::string_view::npos; }

}  // namespace

bool commitAuthor::empty() const {
  return base::trimView(Name).empty() || base::trimView(Email).empty();
}

bool commitAuthor::valid() const {
  return plain(Name) && plain(Email) && !empty() && Email.find('@') != std::string::npos &&
         !Name.starts_with('-');
}

std::string commitAuthor::arg() const { return "--author=" + Name + " <" + Email + ">"; }

base::Result<std::string> commitAll(const base::Context& ctx, const GitAuth& auth,
                                    const std::string& dir, const std::string& message,
                                    const std::vector<std::string>& paths, bool amend,
                                    const std::string& authorName, const std::string& authorEmail) {
  if (!paths.empty()) {
    std::vector<std::string> add{"add", "--"};
    add.insert(add.end(), paths.begin(), paths.end());
    if (auto r = gitOut(ctx, dir, kGitShort, add); !r) return base::fail(r.error());
  } else if (!amend) {
    if (auto r = gitOut(ctx, dir, kGitShort, {"add", "-A"}); !r) return base::fail(r.error());
  }
  std::vector<std::string> args{"commit", "-m", message};
  if (amend) args.push_back("--amend");
  commitAuthor author{authorName, authorEmail};
  if (!author.empty()) {
    if (!author.valid()) return base::fail(base::inputErr(std::string(kAuthorRuleText)));
    args.push_back(author.arg());
  }
  if (auto r = gitOut(ctx, auth, dir, kGitShort, args); !r) return base::fail(r.error());
  return gitOut(ctx, dir, kGitShort, {"rev-parse", "--short", "HEAD"});
}

std::string agentDisplayName(std::string_view agent) {
  if (agent.starts_with("codex")) return "Codex";
  if (agent.starts_with("google") || agent.starts_with("gemini")) return "Gemini";
  if (agent.starts_with("claude")) return "Claude";
  if (agent.empty()) return "Agent";
  std::string out(agent);
  out[0] = base::toUpperASCII(out[0]);
  return out;
}

std::string agentSlug(std::string_view agent) {
  std::string name = agentDisplayName(agent);
  std::string slug;
  for (size_t i = 0; i < name.size();) {
    // One "-" per character, and one per byte that is no UTF-8.
    char32_t c = 0;
    size_t n = base::decodeUtf8(name, i, c);
    if (n == 0) {
      slug += '-';
      ++i;
      continue;
    }
    i += n;
    // Lowered one to one, so that "İ" gives "i" and the Kelvin sign "k".
    c = base::lowerSimple(c);
    slug += (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ? static_cast<char>(c) : '-';
  }
  size_t start = slug.find_first_not_of('-');
  if (start == std::string::npos) return "agent";
  size_t end = slug.find_last_not_of('-');
  return slug.substr(start, end - start + 1);
}

std::string shortModelName(std::string_view model) {
  std::string m = base::lowerASCII(base::trimView(model));
  if (m.empty()) return {};
  for (const char* word : {"opus", "sonnet", "haiku", "fable", "gpt", "gemini"}) {
    if (m.find(word) != std::string::npos) return word;
  }
  return {};
}

AgentAuthor agentAuthorOf(std::string_view agent, std::string_view model) {
  AgentAuthor a;
  a.name = agentDisplayName(agent);
  if (std::string s = shortModelName(model); !s.empty()) a.name += " (" + s + ")";
  a.email = agentSlug(agent) + "@" + std::string(kAgentMailDomain);
  return a;
}

}  // namespace runner::gitops
