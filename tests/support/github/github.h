#pragma once

// A loopback stand-in for the part of GitHub's REST API the runner speaks: GET /user,
// /user/orgs, /user/emails and /repos/{owner}/{repo}, and under a repository its pull requests
// (list, one, open), their review comments (list, write, reply), reviews and the combined status
// of a commit. A token is known once a test adds its user; any other credential gets 401, and a
// repository the user does not see gets 404. Path segments are matched after decoding, so an
// escaped "/" or "?" stays inside its segment. Every request is recorded with its method, raw
// path, headers and body, so a test can assert them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"

namespace testsupport {

struct GitHubUser {
  int64_t id = 0;
  std::string login;
  std::string name;
  std::string email;  // the public profile e-mail; empty answers null
  std::string avatarUrl;
  // The "X-OAuth-Scopes" header; none when unset.
  std::optional<std::string> scopes;
  std::vector<std::string> orgs;
  int orgsStatus = 200;
  // The e-mail list as GitHub answers it: [{"email", "primary", "verified"}].
  base::json::Value emails = base::json::Value::array();
  // "owner/repo" the token sees.
  std::set<std::string> repos;
};

struct GitHubRequest {
  std::string method;
  std::string target;  // as sent
  std::string authorization;
  std::string accept;
  std::string apiVersion;
  std::string rawPath;  // the path as sent, still escaped, without the query
  std::string contentType;
  std::string body;
  base::http::Headers headers;
};

class GitHub {
 public:
  // Listens on 127.0.0.1 at a free port; throws when it cannot.
  GitHub();
  ~GitHub();
  GitHub(const GitHub&) = delete;
  GitHub& operator=(const GitHub&) = delete;

  // "http://127.0.0.1:<port>", the API base.
  std::string url() const;

  void addToken(const std::string& token, GitHubUser user);
  // The repository answers this status (and "X-GitHub-SSO" when not empty) to every token.
  void setRepoAnswer(const std::string& ownerRepo, int status, std::string ssoHeader = {});
  // GET /user answers exactly so.
  void setUserAnswer(int status, std::string body = "{}");
  // GET /user answers 307 to this address.
  void redirectUser(std::string location);

  // A repository's default branch, answered as "default_branch"; none is answered until set.
  void setDefaultBranch(const std::string& ownerRepo, std::string branch);
  // A pull request as GitHub answers it; listed newest first, so add the oldest first.
  void addPull(const std::string& ownerRepo, base::json::Value pull);
  // A review comment of pull request `number` as GitHub answers it.
  void addComment(const std::string& ownerRepo, int64_t number, base::json::Value comment);
  // The combined status of a commit; unset commits answer "pending" with a total of 0.
  void setCommitStatus(const std::string& ownerRepo, const std::string& sha, std::string state,
                       int64_t total);
  // Requests of this method on this raw path (query left aside) answer exactly so, to any token.
  void setAnswer(const std::string& method, const std::string& rawPath, int status,
                 std::string body, base::http::Headers headers = {});
  // The reviews submitted on a pull request, each {"event", "body"}.
  std::vector<base::json::Value> reviews(const std::string& ownerRepo, int64_t number) const;
  // The review comments of a pull request, those written through the API included.
  std::vector<base::json::Value> comments(const std::string& ownerRepo, int64_t number) const;

  // Called with each request's path before it is answered, outside the stand-in's lock.
  void onRequest(std::function<void(const std::string& path)> hook);

  std::vector<GitHubRequest> requests() const;
  // Requests whose path (without the query) is `path`.
  size_t count(const std::string& path) const;

 private:
  struct Server;
  struct RepoAnswer {
    int status;
    std::string sso;
  };
  struct Canned {
    int status;
    std::string body;
    base::http::Headers headers;
  };
  struct Repo {
    std::string defaultBranch;
    std::vector<base::json::Value> pulls;  // newest first
    std::map<int64_t, std::vector<base::json::Value>> comments;
    std::map<int64_t, std::vector<base::json::Value>> reviews;
    std::map<std::string, std::pair<std::string, int64_t>> statuses;
  };
  using Answer = std::pair<int, base::json::Value>;
  void serve(base::http::ResponseWriter& w, base::http::Request& r);
  Answer serveRepo(const base::http::Request& r, const GitHubUser& u, const std::string& ownerRepo,
                   const std::vector<std::string>& rest);
  Answer createPull(Repo& repo, const GitHubUser& u, const std::string& ownerRepo,
                    const base::json::Value& in);
  Answer writeComment(Repo& repo, const GitHubUser& u, const std::string& ownerRepo, int64_t number,
                      const base::json::Value& in);
  Answer submitReview(Repo& repo, int64_t number, const base::json::Value& in);

  mutable std::mutex mu_;
  std::map<std::string, GitHubUser> users_;
  std::map<std::string, RepoAnswer> repoAnswers_;
  std::map<std::pair<std::string, std::string>, Canned> canned_;
  std::map<std::string, Repo> repos_;
  int64_t nextID_ = 9000;
  std::optional<std::pair<int, std::string>> userAnswer_;
  std::string redirect_;
  std::function<void(const std::string&)> hook_;
  std::vector<GitHubRequest> requests_;
  std::unique_ptr<Server> server_;
};

}  // namespace testsupport
