#pragma once

// A page's keys on their way to its program, read on the I/O threads and handed to the program
// there as far as it takes them at once, so that a page that types nothing holds no thread. Only
// what the program does not take yet is written from a thread of its own that lasts as long as
// that wait; the page's next message is read once it is over, so a program that reads nothing
// slows the page down instead of filling memory.

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/http/websocket.h"

namespace runner::terminal {

struct KeyTarget {
  // A text message (a resize request, or anything else to ignore).
  std::function<void(std::string_view text)> text;
  // As much of the keys as the program takes now.
  std::function<base::Result<size_t>(std::string_view keys)> writeNow;
  // All of them, waiting for the program.
  std::function<base::Result<size_t>(std::string_view keys)> write;
  // The connection ended or a write failed; called once, on an I/O thread or the writer's.
  std::function<void()> ended;
};

class KeyReader : public std::enable_shared_from_this<KeyReader> {
 public:
  // Reads the connection until it ends; the reader keeps itself alive meanwhile.
  static void start(std::shared_ptr<base::http::WebSocket> ws, KeyTarget target);

  KeyReader(std::shared_ptr<base::http::WebSocket> ws, KeyTarget target)
      : ws_(std::move(ws)), target_(std::move(target)) {}
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

 private:
  void read();
  bool take(base::http::Message& msg);
  void declined(base::Result<base::http::Message> msg);

  const std::shared_ptr<base::http::WebSocket> ws_;
  const KeyTarget target_;
  std::jthread writer_;
};

}  // namespace runner::terminal
