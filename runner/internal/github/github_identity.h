#pragma once

// Two questions to GitHub's REST API about a personal token: whose token it is, and whether it
// sees a repository. Tokens are passed in for one call and kept nowhere.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace runner::github {

// GitHub's public host, and the host of its REST API.
inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kGitHubAPIHost = "api.github.com";
// The domain of GitHub's no-reply commit addresses.
inline constexpr std::string_view kGitHubNoReplyDomain = "users.noreply.github.com";

// errTokenRejected, errNoRepoAccess
inline const base::ErrorKind kTokenRejected{"github rejected this token"};
inline const base::ErrorKind kNoRepoAccess{"this account does not see the repository"};
// The kind of every ssoRequiredError.
inline const base::ErrorKind kSSORequired{"the token is not authorized for this organization"};

// The organisation asks for single sign-on; URL is where the user authorises the token.
struct ssoRequiredError {
  std::string URL;
  std::string Error() const;
  // As an error value of kind kSSORequired.
  base::Error asError() const;
};
// The ssoRequiredError anywhere in the chain.
std::optional<ssoRequiredError> ssoRequiredOf(const base::Error& err);

// The API base address: the setting GITHUB_API_URL (a value given, white space trimmed), else the
// public REST API; no trailing "/". Every request below goes to the base it is handed.
std::string githubAPIBase(std::string_view setting);
// The client every GitHub request shares: 15 s per request.
const base::http::Client& githubClient();

struct githubIdentity {
  std::string Login;
  std::string Name;
  std::string AvatarURL;
  std::vector<std::string> Orgs;
  std::vector<std::string> Scopes;
  std::string Email;
};

// An authorised GET of the API base `api` and `path` (which begins with "/"). Redirects are
// followed within the same origin with the token, to another origin without it.
base::Result<base::http::ClientResponse> githubRequest(const base::Context& ctx,
                                                       const std::string& api,
                                                       const std::string& token,
                                                       const std::string& path);
base::Result<githubIdentity> identityOf(const base::Context& ctx, const std::string& api,
                                        const std::string& token);
std::string commitEmailOf(const base::Context& ctx, const std::string& api,
                          const std::string& token, const std::string& email, int64_t id,
                          const std::string& login);
std::string primaryEmailOf(const base::Context& ctx, const std::string& api,
                           const std::string& token);
std::vector<std::string> parseScopes(std::string_view header);
std::vector<std::string> orgsOf(const base::Context& ctx, const std::string& api,
                                const std::string& token);
// No error: the token sees owner/repo.
base::Status repoAccess(const base::Context& ctx, const std::string& api, const std::string& token,
                        const std::string& owner, const std::string& repo);
std::optional<ssoRequiredError> ssoFromHeader(std::string_view value);

// One percent-encoded path segment of an API address: "/", "?" and "#" inside it are escaped.
// Owner and repository that each stay one path segment: neither empty nor "." nor "..".
bool plainRepoNames(std::string_view owner, std::string_view repo);
std::string githubSegment(std::string_view s);
// "422 Unprocessable Entity"; the bare code when the reason is unknown.
std::string statusLine(int status);

}  // namespace runner::github
