#pragma once

// The pull requests of a workspace's GitHub repository: which repository, API and account token
// the workspace's remote leads to, and the REST calls that list and open pull requests, read
// their commit status, read and write review comments and submit reviews. Nothing is kept
// between requests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace runner::github {

class AccountStore;

// errGitHubOnly, errNoAccount
inline const base::ErrorKind kGitHubOnly{"pull requests here work with GitHub only"};
inline const base::ErrorKind kNoAccount{"no GitHub account for this repository"};

// The most of an answer's body that is read.
inline constexpr size_t kGitHubMaxAnswer = 1u << 20;

// One request's view of the repository; made afresh for every request.
struct prContext {
  std::string token;
  std::string owner;
  std::string repo;
  std::string base;           // the API base address
  std::string defaultBranch;  // remembered once asked for

  // The repository's default branch; the empty string when GitHub does not tell it.
  std::string defaultBranchOf(const base::Context& ctx);
};

struct PullRequest {
  int64_t Number = 0;
  std::string Title;
  std::string State;
  bool Draft = false;
  std::string URL;
  std::string Head;
  std::string Base;
  std::string Author;
  std::string UpdatedAt;
  std::string Checks;
  std::string HeadSHA;
};
base::json::Value toJSON(const PullRequest& p);

struct PullRequestSpec {
  std::string title;
  std::string body;
  std::string head;
  std::string base;
  bool draft = false;
};

struct ReviewComment {
  int64_t ID = 0;
  std::string Path;
  int64_t Line = 0;
  std::string Body;
  std::string Author;
  std::string At;
  std::string URL;
  bool Outdated = false;
  int64_t InReplyTo = 0;
};
base::json::Value toJSON(const ReviewComment& c);

struct ReviewCommentSpec {
  std::string body;
  std::string path;
  int64_t line = 0;
  int64_t inReplyTo = 0;
};

struct ReviewVerdict {
  std::string event;
  std::string body;
};

// The API base for a remote's host: the public API for GitHub's own host (with or without
// "www."), "https://<host>/api/v3" for another host naming github, kGitHubOnly otherwise.
base::Result<std::string> githubAPIFor(std::string_view host, const std::string& apiBase);

// One authorised REST call of base + path (path carries its query); the answer's body on a 2xx.
base::Result<std::string> githubCall(const base::Context& ctx, const std::string& base,
                                     const std::string& token, const std::string& method,
                                     const std::string& path,
                                     const std::optional<base::json::Value>& body = std::nullopt);

// GitHub's own words for a refusal, or "github answered <status line>".
std::string githubMessage(std::string_view body, std::string_view statusLine);

// The context of dir's repository, with the token of the account that serves its remote.
base::Result<prContext> prContextOf(const base::Context& ctx,
                                    const std::shared_ptr<AccountStore>& store,
                                    const std::string& dir);

// The combined status state of a commit; empty when it has no statuses or cannot be read.
std::string checksFor(const base::Context& ctx, prContext& pc, const std::string& commit);

// The first page of 20, most recently updated first; `head` narrows it to one branch.
base::Result<std::vector<PullRequest>> listPullRequests(const base::Context& ctx, prContext& pc,
                                                        std::string_view head);
base::Result<PullRequest> createPullRequest(const base::Context& ctx, prContext& pc,
                                            const PullRequestSpec& spec);
// The first 100 review comments.
base::Result<std::vector<ReviewComment>> listReviewComments(const base::Context& ctx, prContext& pc,
                                                            int64_t number);
base::Result<std::string> headSHAOf(const base::Context& ctx, prContext& pc, int64_t number);
base::Result<ReviewComment> addReviewComment(const base::Context& ctx, prContext& pc,
                                             int64_t number, const ReviewCommentSpec& spec);
base::Status submitReview(const base::Context& ctx, prContext& pc, int64_t number,
                          std::string_view event, std::string_view body);

}  // namespace runner::github
