#pragma once

// A loopback stand-in for the model provider's Messages API: POST /v1/messages is answered with
// the scripted content blocks, or exactly with a set status and body (error statuses, text that
// is no JSON, answers of any size), or not at all until the client leaves (a stall). Every
// request is kept with its headers and body. Other paths get 404.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"

namespace testsupport {

struct MessagesRequest {
  std::string method;
  std::string path;
  base::http::Headers headers;
  std::string body;
};

class MessagesServer {
 public:
  // Listens on 127.0.0.1 at a free port; throws when it cannot.
  MessagesServer();
  ~MessagesServer();
  MessagesServer(const MessagesServer&) = delete;
  MessagesServer& operator=(const MessagesServer&) = delete;

  // "http://127.0.0.1:<port>", the base address without a path.
  std::string url() const;

  // A 200 answer whose content holds one text block.
  void replyText(const std::string& text);
  // A 200 answer with these content blocks, such as {"type":"text","text":"ab"}.
  void replyBlocks(base::json::Value blocks);
  // The next answers exactly so.
  void reply(int status, std::string body);
  // Answers wait until their client leaves or the stand-in closes.
  void stall();

  std::vector<MessagesRequest> requests() const;

 private:
  struct Server;
  void serve(base::http::ResponseWriter& w, base::http::Request& r);

  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  bool stall_ = false;
  std::vector<MessagesRequest> requests_;
  std::unique_ptr<Server> server_;
};

}  // namespace testsupport
