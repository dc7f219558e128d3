#include "tests/support/orchestrator/orchestrator.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/loopback_server.h"

namespace testsupport {

namespace http = base::http;

struct Orchestrator::Server : LoopbackServer {
  using LoopbackServer::LoopbackServer;
};

Orchestrator::Orchestrator(OrchestratorOptions options) : options_(std::move(options)) {
  server_ = std::make_unique<Server>(
      "orchestrator stand-in",
      [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
}

Orchestrator::~Orchestrator() {
  holdPolls(false);
  server_->close();
}

std::string Orchestrator::url() const { return "http://" + server_->address(); }

void Orchestrator::addTask(const base::json::Value& task) {
  addAnswer(200, base::json::encodeLine(task));
}

void Orchestrator::addAnswer(int status, std::string body) {
  {
    std::lock_guard lk(mu_);
    answers_.push_back({status, std::move(body)});
  }
  cv_.notify_all();
}

void Orchestrator::setResultAnswer(int status, std::string body) {
  std::lock_guard lk(mu_);
  resultAnswer_ = {status, std::move(body)};
}

void Orchestrator::holdPolls(bool hold) {
  {
    std::lock_guard lk(mu_);
    hold_ = hold;
  }
  cv_.notify_all();
}

size_t Orchestrator::polls() const {
  std::lock_guard lk(mu_);
  return polls_;
}

size_t Orchestrator::heldPolls() const {
  std::lock_guard lk(mu_);
  return held_;
}

std::vector<PostedResult> Orchestrator::results() const {
  std::lock_guard lk(mu_);
  return results_;
}

std::vector<OrchestratorRequest> Orchestrator::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t Orchestrator::refused() const {
  std::lock_guard lk(mu_);
  return refused_;
}

bool Orchestrator::waitForPolls(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return polls_ >= n; });
}

bool Orchestrator::waitForHeldPoll(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return held_ > 0; });
}

bool Orchestrator::waitForResults(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return results_.size() >= n; });
}

void Orchestrator::answer(http::ResponseWriter& w, OrchestratorRequest& rec, int status,
                          std::string_view body) {
  rec.status = status;
  {
    std::lock_guard lk(mu_);
    if (status == 401 || status == 403 || status == 404 || status == 405 || status == 400) {
      ++refused_;
    }
    requests_.push_back(rec);
  }
  cv_.notify_all();
  if (!body.empty()) w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  if (!body.empty()) (void)w.write(body);
}

void Orchestrator::serve(http::ResponseWriter& w, http::Request& r) {
  OrchestratorRequest rec;
  rec.method = r.method();
  rec.target = r.target();
  rec.authorization = r.header("Authorization");
  rec.org = r.header("X-FH-Org-Id");

  bool authOK = options_.token.empty() ? !r.headers().has("Authorization")
                                       : rec.authorization == "Bearer " + options_.token;
  if (!authOK) return answer(w, rec, 401, R"({"error":"unauthorized"})");
  bool orgOK = options_.org.empty() ? !r.headers().has("X-FH-Org-Id") : rec.org == options_.org;
  if (!orgOK) return answer(w, rec, 403, R"({"error":"wrong organisation"})");

  const std::string& path = r.rawPath();
  if (path == "/tasks/next") {
    if (r.method() != "GET") return answer(w, rec, 405, "");
    std::unique_lock lk(mu_);
    ++polls_;
    cv_.notify_all();
    if (answers_.empty() && hold_) {
      ++held_;
      cv_.notify_all();
      while (answers_.empty() && hold_ && !r.context().done()) {
        cv_.wait_for(lk, std::chrono::milliseconds(10));
      }
      --held_;
    }
    Answer a{204, ""};
    if (!answers_.empty()) {
      a = std::move(answers_.front());
      answers_.pop_front();
    }
    lk.unlock();
    return answer(w, rec, a.status, a.body);
  }

  constexpr std::string_view kPrefix = "/tasks/", kSuffix = "/result";
  std::string_view p = path;
  if (p.starts_with(kPrefix) && p.ends_with(kSuffix) &&
      p.size() > kPrefix.size() + kSuffix.size()) {
    std::string_view segment = p.substr(kPrefix.size(), p.size() - kPrefix.size() - kSuffix.size());
    if (segment.find('/') == std::string_view::npos) {
      if (r.method() != "POST") return answer(w, rec, 405, "");
      auto id = http::unescape(segment);
      auto body = r.readBody();
      if (!id || !body) return answer(w, rec, 400, R"({"error":"bad request"})");
      PostedResult posted;
      posted.id = *id;
      posted.rawPath = path;
      posted.contentType = r.header("Content-Type");
      posted.body = *body;
      if (auto v = base::json::parse(*body)) posted.result = std::move(*v);
      Answer a;
      {
        std::lock_guard lk(mu_);
        results_.push_back(std::move(posted));
        a = resultAnswer_;
      }
      cv_.notify_all();
      return answer(w, rec, a.status, a.body);
    }
  }
  answer(w, rec, 404, R"({"error":"not found"})");
}

}  // namespace testsupport
