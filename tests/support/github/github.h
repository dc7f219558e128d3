#pragma once

// A loopback stand-in for the part of GitHub's REST API the runner reads about a token:
// GET /user, /user/orgs, /user/emails and /repos/{owner}/{repo}. A token is known once a test
// adds its user; any other credential gets 401. Every request is recorded with the headers
// that GitHub's API expects, so a test can assert them.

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
  void serve(base::http::ResponseWriter& w, base::http::Request& r);

  mutable std::mutex mu_;
  std::map<std::string, GitHubUser> users_;
  std::map<std::string, RepoAnswer> repoAnswers_;
  std::optional<std::pair<int, std::string>> userAnswer_;
  std::string redirect_;
  std::function<void(const std::string&)> hook_;
  std::vector<GitHubRequest> requests_;
  std::unique_ptr<Server> server_;
};

}  // namespace testsupport
