#include "tests/support/messages/messages.h"

#include <chrono>
#include <utility>

#include "tests/support/loopback_server.h"

namespace testsupport {

using base::json::Value;

struct MessagesServer::Server : LoopbackServer {
  using LoopbackServer::LoopbackServer;
};

MessagesServer::MessagesServer() {
  replyText("[]");
  server_ = std::make_unique<Server>(
      "messages stand-in",
      [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
}

MessagesServer::~MessagesServer() { server_->close(); }

std::string MessagesServer::url() const { return "http://" + server_->address(); }

void MessagesServer::replyText(const std::string& text) {
  replyBlocks(Value::array({Value{{"type", "text"}, {"text", text}}}));
}

void MessagesServer::replyBlocks(Value blocks) {
  Value body = Value::object();
  body["id"] = "msg_stand_in";
  body["type"] = "message";
  body["role"] = "assistant";
  body["content"] = std::move(blocks);
  body["stop_reason"] = "end_turn";
  body["usage"] = Value{{"input_tokens", 10}, {"output_tokens", 5}};
  reply(200, base::json::encode(body));
}

void MessagesServer::reply(int status, std::string body) {
  std::lock_guard lk(mu_);
  status_ = status;
  body_ = std::move(body);
  stall_ = false;
}

void MessagesServer::stall() {
  std::lock_guard lk(mu_);
  stall_ = true;
}

std::vector<MessagesRequest> MessagesServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void MessagesServer::serve(base::http::ResponseWriter& w, base::http::Request& r) {
  MessagesRequest rec;
  rec.method = r.method();
  rec.path = r.path();
  rec.headers = r.headers();
  if (auto body = r.readBody()) rec.body = std::move(*body);
  int status = 0;
  std::string answer;
  bool stall = false;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
    status = status_;
    answer = body_;
    stall = stall_;
  }
  if (stall) {
    // Bounded, so a client that never leaves cannot hold the stand-in for ever.
    (void)r.context().waitFor(std::chrono::seconds(60));
    return;
  }
  w.header().set("Content-Type", "application/json");
  if (rec.path != "/v1/messages") {
    w.writeHeader(404);
    (void)w.write(R"({"type":"error","error":{"type":"not_found_error","message":"not found"}})");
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
