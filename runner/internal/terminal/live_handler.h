#pragma once

// The viewer of a live session: one WebSocket per page, showing the session's output and typing
// into it. Output reaches the page through a bounded frame queue; while it is full the session's
// pump stops reading the program, so a slow page slows the program instead of losing output. A
// page that takes nothing for the keep-alive time meanwhile is closed with 1008 "viewer too slow"
// and may come back for the backlog.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/http/watch.h"
#include "base/http/websocket.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/terminal/transcript.h"

namespace runner::terminal {

inline constexpr size_t kViewerReadLimit = 1 << 20;
inline constexpr std::chrono::seconds kGoneWriteDeadline{40};

// The connection as a viewer uses it.
class ViewerConn {
 public:
  virtual ~ViewerConn() = default;
  // One message, written before the context ends.
  virtual base::Status Write(const base::Context& ctx, base::http::MessageType type,
                             std::string_view data) = 0;
  // One message queued behind the earlier ones without waiting for the wire; a later Write
  // returns once this one is out too.
  virtual base::Status Send(base::http::MessageType type, std::string data) = 0;
  // As Send, and `written` is called on an I/O thread once it is out or has failed.
  virtual base::Status Send(base::http::MessageType type, std::string data,
                            std::function<void(base::Status)> written) = 0;
  // The close handshake without waiting for it.
  virtual void CloseSoon(int code, std::string_view text) = 0;
  // Closes at once, without a handshake.
  virtual void CloseNow() = 0;
  // Messages not yet on the wire.
  virtual size_t queued() const = 0;
};

class WebSocketConn : public ViewerConn {
 public:
  explicit WebSocketConn(std::shared_ptr<base::http::WebSocket> ws) : ws_(std::move(ws)) {}
  base::Status Write(const base::Context& ctx, base::http::MessageType type,
                     std::string_view data) override {
    return ws_->write(ctx, type, data);
  }
  base::Status Send(base::http::MessageType type, std::string data) override {
    return ws_->send(type, std::move(data));
  }
  base::Status Send(base::http::MessageType type, std::string data,
                    std::function<void(base::Status)> written) override {
    return ws_->send(type, std::move(data), std::move(written));
  }
  void CloseSoon(int code, std::string_view text) override { ws_->closeSoon(code, text); }
  void CloseNow() override { ws_->closeNow(); }
  size_t queued() const override { return ws_->queuedMessages(); }

 private:
  std::shared_ptr<base::http::WebSocket> ws_;
};

// The output waiting for one page: at most `capacity` entries, and room for more only while it
// holds less than `capacity` times 4,096 bytes, so a chunk of a whole batch counts by its bytes.
// A chunk joins the last entry when both fit in 4,096 bytes, so a program that trickles small
// chunks fills the queue by its bytes rather than by the way the terminal split them. Its taker
// runs on the I/O threads only while there is something to take.
class FrameQueue {
 public:
  enum class Room { free, closed, released, full };

  explicit FrameQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Never waits; false when the queue is full or closed. While the queue is empty and nothing
  // takes from it, `direct` (when given) may take the chunk instead. Sets
  // `wantTaker` when a taker must be started for what was queued.
  bool offer(std::string_view chunk, bool& wantTaker,
             const std::function<bool(std::string_view)>& direct = {});
  // Whether the next offer is taken: `free`, or `closed` or `released` when the queue no longer
  // holds anything back. `full` keeps `room`, which is called once, outside the queue's lock,
  // when something is taken or the queue is closed or released; a later call replaces it.
  Room whenRoom(std::function<void()> room);
  // Ends every wait for room, now and later, without closing the queue.
  void release();
  // Everything queued, oldest first, without waiting; empty once the queue is closed and
  // drained. Nothing queued: the taker ends (nullopt), and the next offer asks for a new one.
  std::optional<std::vector<std::string>> takeAll();
  // True when a taker must be started to see the close.
  bool close();

 private:
  bool fullLocked() const { return items_.size() >= capacity_ || bytes_ >= capacity_ * kReadChunk; }

  const size_t capacity_;
  std::mutex mu_;
  std::function<void()> room_;  // for the pump that waits for room
  std::deque<std::string> items_;
  size_t bytes_ = 0;  // in items_
  bool closed_ = false;
  bool released_ = false;
  // A taker runs. The first is its owner's to start, so that nothing is written before it.
  bool taker_ = true;
};

// One attached page. Its writer, a run of steps on the I/O threads while output waits for the
// page, is the only writer of output frames besides the pump's direct sends to an idle page, and
// it also starts the close that ends the viewer.
class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  Viewer(Live& live, std::shared_ptr<ViewerConn> conn);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Offers a chunk without waiting; false when the queue is full (or closed).
  bool write(std::string_view chunk);
  FrameQueue::Room whenRoom(std::function<void()> room) {
    return frames_.whenRoom(std::move(room));
  }
  void release() { frames_.release(); }
  // Closes the frame queue (once); the writer sends what is queued and ends.
  void close();
  // Closes the queue, discards what is still queued and closes the connection with the code.
  void drop(int code, std::string text);
  // Closes the queue, lets the writer send what is queued, then closes the connection.
  void finish(int code, std::string text);

  // The viewer is current: from now on queued output is written.
  void start();
  const ViewerConn* conn() const { return conn_.get(); }

 private:
  // One turn of the writer: what is queued goes out, and the next turn starts once the last
  // message of it is on the wire.
  void writeFrames();
  void written(uint64_t turn, base::Status s);
  void closeWith(int code, std::string text, bool discard);
  void startWriter();

  Live& live_;
  const std::shared_ptr<ViewerConn> conn_;
  const base::Duration writeDeadline_;
  FrameQueue frames_;
  std::once_flag gone_;
  std::mutex mu_;  // guards the two below
  std::optional<std::pair<int, std::string>> closing_;
  bool discard_ = false;
  // The writer's steps and its deadline for the last message of a turn.
  std::shared_ptr<base::http::Watch> steps_;
  std::atomic<uint64_t> turn_{0};  // the turn whose message is awaited
};

// Serves the viewer WebSocket of a live session: once the page is attached the handler returns
// and the connection is served on the I/O threads until it ends. The query parameter hello=1
// asks for the hello message before the backlog.
void ServeLive(base::http::ResponseWriter& w, base::http::Request& r,
               const std::shared_ptr<Live>& live, bool resumed);

// Serves the socket of a session that is no longer live: one "gone" message built from the
// transcript record (an empty record writes only type and sid), then close 1000 "session gone".
void ServeGone(base::http::ResponseWriter& w, base::http::Request& r, const std::string& sid,
               const Record& rec);

// The hello message: type, sid, cmd and resumed.
std::string helloMessage(const Live& live, bool resumed);
// The gone message of a record.
std::string goneMessage(const std::string& sid, const Record& rec);

// Pings every keep-alive period while the connection lasts, on the connection's own I/O
// rather than a thread; a ping without its pong in time closes the connection with 1001
// "no pong".
void keepAlive(const std::shared_ptr<base::http::WebSocket>& ws, const Timings& timings,
               const Hooks& hooks = {});

}  // namespace runner::terminal
