#pragma once

// An answer that goes on after its handler has returned. The handler hands the connection to
// the I/O threads and leaves; whatever feeds the answer is told when there is news and writes it
// from there, so a client that waits for more holds no thread of the server's.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/http/http.h"

namespace base::http {

// Bytes a stream holds for its client before it refuses more.
inline constexpr size_t kStreamQueueBytes = 1u << 20;

class Stream {
 public:
  struct Impl;

  // The answer of `w` from here on: the status and headers set so far go out at once (200 when
  // none was set). Over a server's connection the handler may return straight away. Over a
  // writer that cannot let its connection go (a recorder), handOff() waits for the end instead.
  static std::shared_ptr<Stream> open(ResponseWriter& w, Request& r);

  explicit Stream(std::shared_ptr<Impl> impl);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // What feeds the stream. `pump` runs on the stream's I/O thread after wake(), and again once
  // the queue has drained after refusing a write; runs never overlap, and wake-ups that come
  // while one is pending make one run. `closed` runs there once when the stream closes: after
  // end(), when the client leaves or stops taking what is sent, or when the server closes. Both
  // are dropped then, with what they hold.
  void start(std::function<void()> pump, std::function<void()> closed);
  // Never waits and takes no lock a caller may hold: safe from inside a source's own notice.
  void wake();

  // From the pump. Queues body bytes to go out after those queued before; false (nothing
  // queued) once the queue holds kStreamQueueBytes or more, or when the stream has closed. What
  // was refused stays with the source; the pump comes back when there is room.
  bool write(std::string data);
  // The same for bytes that other streams send too: the stream holds them as they are, never a
  // copy of its own, and lets go once they are out.
  bool write(std::shared_ptr<const std::string> data);
  // From the pump. What is queued goes out, then the body's end, then the stream closes.
  void end();

  // From the handler, last: returns at once when the stream has the connection to itself, else
  // once the stream has closed.
  void handOff();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::http
