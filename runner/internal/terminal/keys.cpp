#include "runner/internal/terminal/keys.h"

#include <string>

namespace runner::terminal {

void KeyReader::start(std::shared_ptr<base::http::WebSocket> ws, KeyTarget target) {
  std::make_shared<KeyReader>(std::move(ws), std::move(target))->read();
}

KeyReader::~KeyReader() {
  // The writer may hold the last reference as it ends.
  if (writer_.joinable() && writer_.get_id() == std::this_thread::get_id()) writer_.detach();
}

void KeyReader::read() {
  auto self = shared_from_this();
  ws_->readAsync([self](base::http::Message& msg) { return self->take(msg); },
                 [self](base::Result<base::http::Message> msg) { self->declined(std::move(msg)); });
}

bool KeyReader::take(base::http::Message& msg) {
  if (msg.type == base::http::MessageType::text) {
    target_.text(msg.data);
    return true;
  }
  auto n = target_.writeNow(msg.data);
  if (!n) return false;  // the write of the rest reports it
  msg.data.erase(0, *n);
  return msg.data.empty();
}

void KeyReader::declined(base::Result<base::http::Message> msg) {
  if (!msg) return target_.ended();
  // The previous writer has handed back to the reads: it is ending, if not gone.
  if (writer_.joinable()) writer_.join();
  writer_ = std::jthread([self = shared_from_this(), rest = std::move(msg->data)] {
    if (!self->target_.write(rest)) return self->target_.ended();
    self->read();
  });
}

}  // namespace runner::terminal
