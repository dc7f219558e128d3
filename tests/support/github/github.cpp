#include "tests/support/github/github.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "tests/support/loopback_server.h"

namespace testsupport {

namespace http = base::http;

struct GitHub::Server : LoopbackServer {
  using LoopbackServer::LoopbackServer;
};

GitHub::GitHub() {
  server_ = std::make_unique<Server>(
      "github stand-in",
      [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
}

GitHub::~GitHub() { server_->close(); }

std::string GitHub::url() const { return "http://" + server_->address(); }

void GitHub::addToken(const std::string& token, GitHubUser user) {
  std::lock_guard lk(mu_);
  users_[token] = std::move(user);
}

void GitHub::setRepoAnswer(const std::string& ownerRepo, int status, std::string ssoHeader) {
  std::lock_guard lk(mu_);
  repoAnswers_[ownerRepo] = {status, std::move(ssoHeader)};
}

void GitHub::setUserAnswer(int status, std::string body) {
  std::lock_guard lk(mu_);
  userAnswer_ = {status, std::move(body)};
}

void GitHub::redirectUser(std::string location) {
  std::lock_guard lk(mu_);
  redirect_ = std::move(location);
}

void GitHub::onRequest(std::function<void(const std::string& path)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

std::vector<GitHubRequest> GitHub::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t GitHub::count(const std::string& path) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& r : requests_) {
    if (r.target.substr(0, r.target.find('?')) == path) ++n;
  }
  return n;
}

void GitHub::setDefaultBranch(const std::string& ownerRepo, std::string branch) {
  std::lock_guard lk(mu_);
  repos_[ownerRepo].defaultBranch = std::move(branch);
}

void GitHub::addPull(const std::string& ownerRepo, base::json::Value pull) {
  std::lock_guard lk(mu_);
  auto& pulls = repos_[ownerRepo].pulls;
  pulls.insert(pulls.begin(), std::move(pull));
}

void GitHub::addComment(const std::string& ownerRepo, int64_t number, base::json::Value comment) {
  std::lock_guard lk(mu_);
  repos_[ownerRepo].comments[number].push_back(std::move(comment));
}

void GitHub::setCommitStatus(const std::string& ownerRepo, const std::string& sha,
                             std::string state, int64_t total) {
  std::lock_guard lk(mu_);
  repos_[ownerRepo].statuses[sha] = {std::move(state), total};
}

void GitHub::setAnswer(const std::string& method, const std::string& rawPath, int status,
                       std::string body, base::http::Headers headers) {
  std::lock_guard lk(mu_);
  canned_[{method, rawPath}] = {status, std::move(body), std::move(headers)};
}

std::vector<base::json::Value> GitHub::reviews(const std::string& ownerRepo, int64_t number) const {
  std::lock_guard lk(mu_);
  auto it = repos_.find(ownerRepo);
  if (it == repos_.end()) return {};
  auto r = it->second.reviews.find(number);
  return r == it->second.reviews.end() ? std::vector<base::json::Value>{} : r->second;
}

std::vector<base::json::Value> GitHub::comments(const std::string& ownerRepo,
                                                int64_t number) const {
  std::lock_guard lk(mu_);
  auto it = repos_.find(ownerRepo);
  if (it == repos_.end()) return {};
  auto c = it->second.comments.find(number);
  return c == it->second.comments.end() ? std::vector<base::json::Value>{} : c->second;
}

namespace {

using Value = base::json::Value;
using base::json::strAt;

Value message(std::string text) { return Value{{"message", std::move(text)}}; }

// GitHub's refusal of a request body: its "errors" entries, some without a message.
Value validationFailed(Value errors) {
  return Value{{"message", "Validation Failed"}, {"errors", std::move(errors)}};
}

std::optional<int64_t> number(const std::string& s) {
  try {
    size_t used = 0;
    int64_t n = std::stoll(s, &used);
    if (used == s.size() && n > 0) return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The decoded segments of a raw path; nothing when one does not decode.
std::optional<std::vector<std::string>> segments(std::string_view rawPath) {
  std::vector<std::string> out;
  for (const auto& part : base::split(rawPath.substr(rawPath.starts_with('/') ? 1 : 0), '/')) {
    auto one = base::http::unescape(part);
    if (!one) return std::nullopt;
    out.push_back(std::move(*one));
  }
  return out;
}

constexpr const char* kUpdatedAt = "2026-01-02T03:04:05Z";

}  // namespace

void GitHub::serve(http::ResponseWriter& w, http::Request& r) {
  auto answer = [&w](int status, const std::string& body) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(status);
    (void)w.write(body);
  };
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(mu_);
    hook = hook_;
  }
  if (hook) hook(r.path());
  auto body = r.readBody(1u << 20);
  std::unique_lock lk(mu_);
  requests_.push_back({r.method(), r.target(), r.header("Authorization"), r.header("Accept"),
                       r.header("X-GitHub-Api-Version"), r.rawPath(), r.header("Content-Type"),
                       body ? *body : "", r.headers()});
  if (auto it = canned_.find({r.method(), r.rawPath()}); it != canned_.end()) {
    for (const auto& [k, v] : it->second.headers) w.header().add(k, v);
    return answer(it->second.status, it->second.body);
  }
  const std::string path = r.path();
  if (path == "/user" && !redirect_.empty()) {
    w.header().set("Location", redirect_);
    w.writeHeader(307);
    return;
  }
  if (path == "/user" && userAnswer_) return answer(userAnswer_->first, userAnswer_->second);

  const std::string auth = r.header("Authorization");
  auto user = auth.starts_with("Bearer ") ? users_.find(auth.substr(7)) : users_.end();
  auto segs = segments(r.rawPath());
  if (!segs) return answer(400, R"({"message":"Bad Request"})");
  const bool repoPath = segs->size() >= 3 && (*segs)[0] == "repos";
  if (r.method() != "GET" && !repoPath) return answer(405, R"({"message":"Method Not Allowed"})");
  if (repoPath && segs->size() == 3 && r.method() == "GET") {
    if (auto it = repoAnswers_.find(path.substr(7)); it != repoAnswers_.end()) {
      if (!it->second.sso.empty()) w.header().set("X-GitHub-SSO", it->second.sso);
      return answer(it->second.status, R"({"message":"set by the test"})");
    }
  }
  if (user == users_.end()) return answer(401, R"({"message":"Bad credentials"})");
  const GitHubUser& u = user->second;
  if (path == "/user") {
    base::json::Value v = base::json::Value::object();
    v["login"] = u.login;
    v["id"] = u.id;
    v["avatar_url"] = u.avatarUrl;
    v["name"] = u.name.empty() ? base::json::Value() : base::json::Value(u.name);
    v["email"] = u.email.empty() ? base::json::Value() : base::json::Value(u.email);
    if (u.scopes) w.header().set("X-OAuth-Scopes", *u.scopes);
    return answer(200, base::json::encode(v));
  }
  if (path == "/user/orgs") {
    base::json::Value v = base::json::Value::array();
    for (const auto& o : u.orgs) v.push_back({{"login", o}});
    return answer(u.orgsStatus, base::json::encode(v));
  }
  if (path == "/user/emails") return answer(200, base::json::encode(u.emails));
  if (repoPath) {
    std::string ownerRepo = (*segs)[1] + "/" + (*segs)[2];
    if (!u.repos.contains(ownerRepo)) return answer(404, R"({"message":"Not Found"})");
    std::vector<std::string> rest(segs->begin() + 3, segs->end());
    auto [status, v] = serveRepo(r, u, ownerRepo, rest);
    return answer(status, base::json::encode(v));
  }
  answer(404, R"({"message":"Not Found"})");
}

GitHub::Answer GitHub::serveRepo(const http::Request& r, const GitHubUser& u,
                                 const std::string& ownerRepo,
                                 const std::vector<std::string>& rest) {
  Repo& repo = repos_[ownerRepo];
  const std::string& method = r.method();
  const Answer notFound{404, message("Not Found")};
  Value in;
  if (method == "POST") {
    const auto& last = requests_.back();
    auto parsed = base::json::parse(last.body);
    if (!parsed || !parsed->is_object()) return {400, message("Problems parsing JSON")};
    in = std::move(*parsed);
  }
  if (rest.empty()) {
    if (method != "GET") return {405, message("Method Not Allowed")};
    Value v{{"full_name", ownerRepo}};
    if (!repo.defaultBranch.empty()) v["default_branch"] = repo.defaultBranch;
    return {200, v};
  }
  if (rest.size() == 3 && rest[0] == "commits" && rest[2] == "status" && method == "GET") {
    auto it = repo.statuses.find(rest[1]);
    std::string state = it == repo.statuses.end() ? "pending" : it->second.first;
    int64_t total = it == repo.statuses.end() ? 0 : it->second.second;
    return {200, Value{{"state", state},
                       {"total_count", total},
                       {"sha", rest[1]},
                       {"statuses", Value::array()}}};
  }
  if (rest[0] != "pulls") return notFound;
  if (rest.size() == 1) {
    if (method == "POST") return createPull(repo, u, ownerRepo, in);
    if (method != "GET") return {405, message("Method Not Allowed")};
    // "head" is "owner:branch"; the branch picks the pull requests.
    std::string head = r.queryValue("head");
    std::string branch = head.substr(head.find(':') == std::string::npos ? 0 : head.find(':') + 1);
    Value list = Value::array();
    for (const auto& p : repo.pulls) {
      if (!head.empty() && strAt(p.value("head", Value::object()), "ref") != branch) continue;
      list.push_back(p);
    }
    return {200, list};
  }
  auto n = number(rest[1]);
  if (!n) return notFound;
  auto pull = std::find_if(repo.pulls.begin(), repo.pulls.end(),
                           [&](const Value& p) { return p.value("number", int64_t{0}) == *n; });
  if (pull == repo.pulls.end()) return notFound;
  if (rest.size() == 2 && method == "GET") return {200, *pull};
  if (rest.size() == 3 && rest[2] == "comments") {
    if (method == "POST") return writeComment(repo, u, ownerRepo, *n, in);
    if (method != "GET") return {405, message("Method Not Allowed")};
    Value list = Value::array();
    for (const auto& c : repo.comments[*n]) list.push_back(c);
    return {200, list};
  }
  if (rest.size() == 3 && rest[2] == "reviews" && method == "POST") {
    return submitReview(repo, *n, in);
  }
  return notFound;
}

GitHub::Answer GitHub::createPull(Repo& repo, const GitHubUser& u, const std::string& ownerRepo,
                                  const Value& in) {
  std::string title = strAt(in, "title"), head = strAt(in, "head"), base = strAt(in, "base");
  Value missing = Value::array();
  for (const char* field : {"title", "head", "base"}) {
    if (strAt(in, field).empty()) {
      missing.push_back({{"resource", "PullRequest"}, {"field", field}, {"code", "missing_field"}});
    }
  }
  if (!missing.empty()) return {422, validationFailed(std::move(missing))};
  for (const auto& p : repo.pulls) {
    if (strAt(p, "state") == "open" && strAt(p.value("head", Value::object()), "ref") == head) {
      std::string owner = ownerRepo.substr(0, ownerRepo.find('/'));
      return {422,
              validationFailed(Value::array(
                  {{{"resource", "PullRequest"},
                    {"code", "custom"},
                    {"message", "A pull request already exists for " + owner + ":" + head + "."}},
                   {{"resource", "PullRequest"}, {"code", "invalid"}}}))};
    }
  }
  int64_t n = 1;
  for (const auto& p : repo.pulls) n = std::max(n, p.value("number", int64_t{0}) + 1);
  Value pull{{"number", n},
             {"title", title},
             {"body", strAt(in, "body")},
             {"state", "open"},
             {"draft", in.value("draft", false)},
             {"html_url", "https://github.com/" + ownerRepo + "/pull/" + std::to_string(n)},
             {"merged", false},
             {"merged_at", nullptr},
             {"head", {{"ref", head}, {"sha", "c0ffee" + std::to_string(n)}}},
             {"base", {{"ref", base}}},
             {"user", {{"login", u.login}}},
             {"updated_at", kUpdatedAt}};
  repo.pulls.insert(repo.pulls.begin(), pull);
  return {201, pull};
}

GitHub::Answer GitHub::writeComment(Repo& repo, const GitHubUser& u, const std::string& ownerRepo,
                                    int64_t number, const Value& in) {
  auto& list = repo.comments[number];
  Value c{{"id", ++nextID_},
          {"body", strAt(in, "body")},
          {"user", {{"login", u.login}}},
          {"created_at", kUpdatedAt},
          {"html_url", "https://github.com/" + ownerRepo + "/pull/" + std::to_string(number) +
                           "#discussion_r" + std::to_string(nextID_)}};
  if (strAt(in, "body").empty()) {
    return {422, validationFailed(Value::array({{{"field", "body"}, {"code", "missing_field"}}}))};
  }
  if (in.contains("in_reply_to")) {
    int64_t parent = in.value("in_reply_to", int64_t{0});
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Value& x) { return x.value("id", int64_t{0}) == parent; });
    if (it == list.end()) return {404, message("Not Found")};
    c["path"] = (*it)["path"];
    c["line"] = (*it)["line"];
    c["in_reply_to_id"] = parent;
  } else {
    auto pull = std::find_if(repo.pulls.begin(), repo.pulls.end(), [&](const Value& p) {
      return p.value("number", int64_t{0}) == number;
    });
    std::string sha = strAt((*pull)["head"], "sha");
    if (strAt(in, "commit_id") != sha || strAt(in, "side") != "RIGHT" ||
        strAt(in, "path").empty() || !in.contains("line")) {
      return {422,
              validationFailed(Value::array(
                  {{{"message", "pull_request_review_thread.line must be part of the diff"}}}))};
    }
    c["path"] = strAt(in, "path");
    c["line"] = in["line"];
  }
  list.push_back(c);
  return {201, c};
}

GitHub::Answer GitHub::submitReview(Repo& repo, int64_t number, const Value& in) {
  std::string event = strAt(in, "event"), body = strAt(in, "body");
  static const std::map<std::string, std::string> kStates = {
      {"APPROVE", "APPROVED"}, {"REQUEST_CHANGES", "CHANGES_REQUESTED"}, {"COMMENT", "COMMENTED"}};
  auto state = kStates.find(event);
  if (state == kStates.end()) return {422, message("Unprocessable Entity")};
  if (event != "APPROVE" && body.empty()) {
    return {422, validationFailed(Value::array({{{"message", "Body is required"}}}))};
  }
  repo.reviews[number].push_back(Value{{"event", event}, {"body", body}});
  return {200, Value{{"id", ++nextID_}, {"state", state->second}, {"body", body}}};
}

}  // namespace testsupport
