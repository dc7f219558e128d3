#pragma once

// A loopback stand-in for an OpenAI-compatible chat-completion endpoint, for tests: POST
// <prefix>/chat/completions is answered with the set status and reply; every request is kept as
// it arrived. Other paths get 404.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"

namespace testsupport {

struct ChatRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::optional<std::string> authorization;  // none when the header was not sent
  std::string body;
  base::json::Value json;  // the parsed body; null when it was not JSON
};

class ChatServer {
 public:
  // Listens on 127.0.0.1 at a free port; throws when it cannot. `prefix` is the path in front of
  // "/chat/completions", such as "/v1".
  explicit ChatServer(std::string prefix = "/v1");
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // "http://127.0.0.1:<port><prefix>".
  std::string url() const;

  // A 200 answer whose first choice's message carries `content`; with a usage object of the two
  // counts unless `usage` is false.
  void replyContent(const std::string& content, bool usage = true, int64_t promptTokens = 11,
                    int64_t completionTokens = 7);
  // The next answers exactly so.
  void reply(int status, std::string body);
  // Each answer waits this long first (or until its client leaves).
  void delay(std::chrono::milliseconds d);

  std::vector<ChatRequest> requests() const;

 private:
  struct Server;
  void serve(base::http::ResponseWriter& w, base::http::Request& r);

  std::string prefix_;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::chrono::milliseconds delay_{0};
  std::vector<ChatRequest> requests_;
  std::unique_ptr<Server> server_;
};

}  // namespace testsupport
