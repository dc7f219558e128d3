#include "tests/support/github/github.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include "base/http/server.h"

namespace testsupport {

namespace http = base::http;

struct GitHub::Server {
  std::string address;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

GitHub::GitHub() {
  auto l = http::Listener::listen("127.0.0.1:0");
  if (!l) throw std::runtime_error("github stand-in: " + l.error().message());
  server_ = std::make_unique<Server>();
  server_->address = l->address();
  server_->server = std::make_unique<http::Server>(
      [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  server_->thread = std::thread(
      [s = server_->server.get(), l = std::move(*l)]() mutable { (void)s->serve(std::move(l)); });
}

GitHub::~GitHub() {
  server_->server->close();
  if (server_->thread.joinable()) server_->thread.join();
  server_->server.reset();
}

std::string GitHub::url() const { return "http://" + server_->address; }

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
  std::unique_lock lk(mu_);
  requests_.push_back({r.method(), r.target(), r.header("Authorization"), r.header("Accept"),
                       r.header("X-GitHub-Api-Version")});
  const std::string path = r.path();
  if (path == "/user" && !redirect_.empty()) {
    w.header().set("Location", redirect_);
    w.writeHeader(307);
    return;
  }
  if (path == "/user" && userAnswer_) return answer(userAnswer_->first, userAnswer_->second);

  const std::string auth = r.header("Authorization");
  auto user = auth.starts_with("Bearer ") ? users_.find(auth.substr(7)) : users_.end();
  if (r.method() != "GET") return answer(405, R"({"message":"Method Not Allowed"})");
  if (path.starts_with("/repos/")) {
    std::string ownerRepo = path.substr(7);
    if (auto it = repoAnswers_.find(ownerRepo); it != repoAnswers_.end()) {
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
  if (path.starts_with("/repos/")) {
    std::string ownerRepo = path.substr(7);
    if (u.repos.contains(ownerRepo)) {
      return answer(200, base::json::encode(base::json::Value{{"full_name", ownerRepo}}));
    }
    return answer(404, R"({"message":"Not Found"})");
  }
  answer(404, R"({"message":"Not Found"})");
}

}  // namespace testsupport
