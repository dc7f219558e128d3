#include "tests/support/chat/chat.h"

#include <utility>

#include "tests/support/loopback_server.h"

namespace testsupport {

using base::json::Value;

struct ChatServer::Server : LoopbackServer {
  using LoopbackServer::LoopbackServer;
};

ChatServer::ChatServer(std::string prefix) : prefix_(std::move(prefix)) {
  server_ = std::make_unique<Server>(
      "chat stand-in",
      [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
}

ChatServer::~ChatServer() { server_->close(); }

std::string ChatServer::url() const { return "http://" + server_->address() + prefix_; }

void ChatServer::replyContent(const std::string& content, bool usage, int64_t promptTokens,
                              int64_t completionTokens) {
  Value msg = Value::object();
  msg["role"] = "assistant";
  msg["content"] = content;
  Value choice = Value::object();
  choice["index"] = 0;
  choice["message"] = std::move(msg);
  Value body = Value::object();
  body["id"] = "chatcmpl-1";
  body["choices"] = Value::array({std::move(choice)});
  if (usage) {
    body["usage"] = Value{{"prompt_tokens", promptTokens},
                          {"completion_tokens", completionTokens},
                          {"total_tokens", promptTokens + completionTokens}};
  }
  reply(200, base::json::encode(body));
}

void ChatServer::reply(int status, std::string body) {
  std::lock_guard lk(mu_);
  status_ = status;
  body_ = std::move(body);
}

void ChatServer::delay(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  delay_ = d;
}

std::vector<ChatRequest> ChatServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void ChatServer::serve(base::http::ResponseWriter& w, base::http::Request& r) {
  ChatRequest rec;
  rec.method = r.method();
  rec.path = r.path();
  rec.contentType = r.header("Content-Type");
  if (auto a = r.headerAsSent("Authorization")) rec.authorization = std::string(*a);
  auto body = r.readBody();
  if (body) rec.body = *body;
  if (auto v = base::json::parse(rec.body)) rec.json = std::move(*v);
  int status = 0;
  std::string answer;
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
    status = status_;
    answer = body_;
    wait = delay_;
  }
  if (wait.count() > 0 && r.context().waitFor(wait)) return;
  w.header().set("Content-Type", "application/json");
  if (rec.path != prefix_ + "/chat/completions") {
    w.writeHeader(404);
    (void)w.write(R"({"error":{"message":"not found"}})");
    return;
  }
  if (rec.method != "POST") {
    w.writeHeader(405);
    return;
  }
  w.writeHeader(status);
  (void)w.write(answer);
}

}  // namespace testsupport
