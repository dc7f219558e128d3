#include "runner/internal/terminal/live_handler.h"

#include <limits>
#include <vector>

#include "base/json.h"
#include "runner/internal/terminal/keys.h"

namespace runner::terminal {

using base::http::MessageType;

// ---- FrameQueue ----

bool FrameQueue::offer(std::string_view chunk, bool& wantTaker,
                       const std::function<bool(std::string_view)>& direct) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // Under the lock, so that no taker can start on a later chunk meanwhile.
    if (items_.empty() && !taker_ && direct && direct(chunk)) return true;
    if (!items_.empty() && items_.back().size() + chunk.size() <= kReadChunk) {
      items_.back().append(chunk);
      bytes_ += chunk.size();
      return true;
    }
    if (fullLocked()) return false;
    items_.emplace_back(chunk);
    bytes_ += chunk.size();
    if (!taker_) {
      taker_ = true;
      wantTaker = true;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> FrameQueue::takeAll() {
  std::vector<std::string> out;
  std::function<void()> room;
  {
    std::lock_guard lk(mu_);
    if (items_.empty() && !closed_) {
      taker_ = false;
      return std::nullopt;
    }
    out.reserve(items_.size());
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    bytes_ = 0;
    room.swap(room_);
  }
  if (room) room();
  return out;
}

FrameQueue::Room FrameQueue::whenRoom(std::function<void()> room) {
  std::lock_guard lk(mu_);
  if (closed_) return Room::closed;
  if (released_) return Room::released;
  if (!fullLocked()) return Room::free;
  // Every take empties the queue, so the next take is the sign of room.
  room_ = std::move(room);
  return Room::full;
}

void FrameQueue::release() {
  std::function<void()> room;
  {
    std::lock_guard lk(mu_);
    released_ = true;
    room.swap(room_);
  }
  if (room) room();
}

bool FrameQueue::close() {
  bool wantTaker = false;
  std::function<void()> room;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (!taker_) taker_ = wantTaker = true;
    room.swap(room_);
  }
  if (room) room();
  return wantTaker;
}

// ---- Viewer ----

Viewer::Viewer(Live& live, std::shared_ptr<ViewerConn> conn)
    : live_(live),
      conn_(std::move(conn)),
      // A page that takes nothing is the pump's to close (1008 after the keep-alive time); the
      // write's own deadline only catches a connection that stays stuck after that.
      writeDeadline_(live.timings().keepAlivePeriod + live.timings().frameWriteDeadline),
      frames_(live.timings().frameQueue),
      // On the pump's thread, where the connection is served too: a turn of the writer then
      // wakes no other thread.
      steps_(base::http::Watch::open({}, live.pumpWatch()).value_or(nullptr)) {}

Viewer::~Viewer() {
  (void)frames_.close();
  if (steps_) steps_->stop();
}

bool Viewer::write(std::string_view chunk) {
  // A page that keeps up gets the chunk straight from the pump, without waking the writer: a
  // keystroke's echo then crosses one thread fewer. Only while nothing of the page's waits to be
  // written, so that the connection never holds more than one such message.
  bool wantWriter = false;
  bool taken = frames_.offer(chunk, wantWriter, [this](std::string_view c) {
    return conn_->queued() == 0 && conn_->Send(MessageType::binary, std::string(c));
  });
  if (wantWriter) startWriter();
  return taken;
}

void Viewer::close() {
  std::call_once(gone_, [this] {
    // The writer sends the close, so one is needed even when nothing waits.
    if (frames_.close()) startWriter();
  });
}

void Viewer::startWriter() {
  if (!steps_) return;
  // The session too: the writer may outlast the connection that attached it.
  steps_->post(
      [self = shared_from_this(), owner = live_.weak_from_this().lock()] { self->writeFrames(); });
}

void Viewer::closeWith(int code, std::string text, bool discard) {
  const auto& hook = live_.hooks().viewerClosing;
  {
    std::lock_guard lk(mu_);
    if (!closing_) {
      if (hook) hook(code, text);
      closing_.emplace(code, std::move(text));
      discard_ = discard;
    }
  }
  close();
}

void Viewer::drop(int code, std::string text) { closeWith(code, std::move(text), true); }

void Viewer::finish(int code, std::string text) { closeWith(code, std::move(text), false); }

void Viewer::start() { startWriter(); }

void Viewer::writeFrames() {
  auto taken = frames_.takeAll();
  if (!taken) return;  // idle: the next chunk that has to wait starts the writer again
  std::vector<std::string>& queued = *taken;
  if (queued.empty()) {
    std::optional<std::pair<int, std::string>> closing;
    {
      std::lock_guard lk(mu_);
      closing = closing_;
    }
    if (closing) conn_->CloseSoon(closing->first, closing->second);
    return;
  }
  // A viewer that keeps up gets each chunk as its own message. One that has fallen behind gets
  // what waits joined into messages of at most a backlog's size, so that a burst costs a few
  // messages instead of hundreds; the page sees the same bytes in the same order.
  std::vector<std::string> frames;
  for (std::string& q : queued) {
    if (!frames.empty() && frames.back().size() + q.size() <= kRingBytes) {
      frames.back() += q;
    } else {
      frames.push_back(std::move(q));
    }
  }
  {
    std::lock_guard lk(mu_);
    if (discard_) return startWriter();
  }
  // Only the last message is waited for, with a deadline of its own: the frames are late
  // whatever the request is doing.
  base::Status s;
  for (size_t i = 0; i + 1 < frames.size() && s; ++i) {
    s = conn_->Send(MessageType::binary, std::move(frames[i]));
  }
  if (s) {
    uint64_t turn = ++turn_;
    auto self = shared_from_this();
    std::shared_ptr<Live> owner = live_.weak_from_this().lock();
    s = conn_->Send(MessageType::binary, std::move(frames.back()),
                    [self, owner, turn](base::Status st) { self->written(turn, std::move(st)); });
    if (s) {
      std::weak_ptr<Viewer> weak = self;
      std::weak_ptr<Live> weakOwner = owner;
      steps_->later(writeDeadline_, [weak, weakOwner, turn] {
        auto self = weak.lock();
        auto owner = weakOwner.lock();
        if (self && owner) self->written(turn, base::fail(base::Error(base::kTimeout)));
      });
      return;
    }
  }
  live_.dropViewer(shared_from_this(), 1011, "viewer write failed");
  startWriter();
}

void Viewer::written(uint64_t turn, base::Status s) {
  // The write and its deadline: whichever comes first.
  uint64_t want = turn;
  if (!turn_.compare_exchange_strong(want, turn + 1)) return;
  if (!s) {
    // A half-written frame cannot be taken back.
    if (s.error().is(base::kTimeout)) conn_->CloseNow();
    live_.dropViewer(shared_from_this(), 1011, "viewer write failed");
  }
  startWriter();
}

// ---- Live: the viewer side ----

base::Status Live::Attach(const base::Context& ctx, std::shared_ptr<ViewerConn> conn, bool resumed,
                          bool hello) {
  auto v = attachViewer(ctx, std::move(conn), resumed, hello);
  if (!v) return base::fail(v.error());
  return {};
}

base::Result<std::shared_ptr<Viewer>> Live::attachViewer(const base::Context& ctx,
                                                         std::shared_ptr<ViewerConn> conn,
                                                         bool resumed, bool hello) {
  std::string helloText;
  if (hello) helloText = helloMessage(*this, resumed);

  // The viewer becomes current under the same lock that copies the backlog: output from then
  // on waits in its queue until the hello and the backlog are out, so the page misses nothing
  // and sees nothing twice.
  auto v = std::make_shared<Viewer>(*this, conn);
  std::shared_ptr<Viewer> old;
  std::string backlog;
  {
    std::lock_guard lk(mu_);
    if (exited_) return base::fail(base::Error("session already ended"));
    old = std::move(viewer_);
    viewer_ = v;
    detachedAt_ = SysTime{};
    backlog = ring_.snapshot();
  }
  if (old) {
    if (old->conn() != conn.get()) {
      old->drop(1008, "session attached elsewhere");
    } else {
      old->close();
    }
  }

  auto write = [&](MessageType type, std::string_view data) {
    auto [wctx, cancel] = base::withTimeout(ctx, timings_.frameWriteDeadline);
    auto s = conn->Write(wctx, type, data);
    cancel();
    return s;
  };
  base::Status s;
  if (hello) s = write(MessageType::text, helloText);
  if (s && !backlog.empty()) s = write(MessageType::binary, backlog);
  if (!s) {
    {
      std::lock_guard lk(mu_);
      if (viewer_ == v) {
        viewer_.reset();
        detachedAt_ = clock_();
      }
    }
    v->close();
    return base::fail(s.error());
  }
  // Whatever happened meanwhile (the session ended, another page took over, the queue
  // overflowed) is the writer's to finish.
  v->start();
  beginOutput();
  return v;
}

void Live::Detach(const ViewerConn* conn) {
  std::shared_ptr<Viewer> v;
  {
    std::lock_guard lk(mu_);
    if (!viewer_ || viewer_->conn() != conn) return;
    v = std::move(viewer_);
    viewer_.reset();
    detachedAt_ = clock_();
  }
  v->close();
}

void Live::dropViewer(const std::shared_ptr<Viewer>& v, int code, std::string text) {
  {
    std::lock_guard lk(mu_);
    if (viewer_ == v) {
      viewer_.reset();
      detachedAt_ = clock_();
    }
  }
  v->drop(code, std::move(text));
}

base::Result<size_t> Live::Write(std::string_view data) { return sess_->Write(data); }

base::Result<size_t> Live::WriteNow(std::string_view data) { return sess_->WriteNow(data); }

base::Status Live::Resize(uint16_t rows, uint16_t cols) { return sess_->Resize(rows, cols); }

// ---- messages ----

std::string helloMessage(const Live& live, bool resumed) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "hello";
  v["sid"] = live.ID;
  v["cmd"] = live.Cmd;
  v["resumed"] = resumed;
  return base::json::encode(v);
}

std::string goneMessage(const std::string& sid, const Record& rec) {
  namespace json = base::json;
  json::Value v = json::Value::object();
  v["type"] = "gone";
  v["sid"] = sid;
  json::omitEmpty(v, "cmd", rec.cmd);
  json::omitEmpty(v, "reason", rec.reason);
  if (rec.code) v["code"] = *rec.code;
  if (rec.ended) v["ended"] = formatTime(*rec.ended);
  json::omitEmpty(v, "bytes", rec.bytes);
  json::omitEmpty(v, "cwd", rec.cwd);
  json::omitEmpty(v, "preview", rec.preview);
  return json::encode(v);
}

namespace {

// A resize request: both sizes present and non-zero, each within 16 bits.
std::optional<std::pair<uint16_t, uint16_t>> parseResize(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  base::json::Reader r(*v);
  auto cols = r.get<uint16_t>("cols");
  auto rows = r.get<uint16_t>("rows");
  if (!r.ok() || cols == 0 || rows == 0) return std::nullopt;
  return std::make_pair(rows, cols);
}

base::http::AcceptOptions acceptOptions(std::shared_ptr<base::http::Watch> near = nullptr) {
  base::http::AcceptOptions o;
  o.ws.readLimit = kViewerReadLimit;
  o.near = std::move(near);
  return o;
}

}  // namespace

void keepAlive(const std::shared_ptr<base::http::WebSocket>& ws, const Timings& timings,
               const Hooks& hooks) {
  // Weak: the connection holds this callback.
  std::weak_ptr<base::http::WebSocket> weak = ws;
  ws->keepAlive(timings.keepAlivePeriod, timings.pongDeadline, [weak, hooks](bool answered) {
    if (answered) {
      if (hooks.pongReceived) hooks.pongReceived();
      return;
    }
    if (hooks.viewerClosing) hooks.viewerClosing(1001, "no pong");
    if (auto ws = weak.lock()) ws->closeSoon(1001, "no pong");
  });
}

void ServeLive(base::http::ResponseWriter& w, base::http::Request& r,
               const std::shared_ptr<Live>& live, bool resumed) {
  bool hello = r.query().get("hello") == "1";
  // On the pump's thread, so that an echo goes out from where it was read.
  auto accepted = base::http::accept(w, r, acceptOptions(live->pumpWatch()));
  if (!accepted) return;
  std::shared_ptr<base::http::WebSocket> ws = *accepted;
  ws->setReadLimit(kViewerReadLimit);
  auto [ctx, cancel] = base::withCancel(r.context());
  auto conn = std::make_shared<WebSocketConn>(ws);

  auto viewer = live->attachViewer(ctx, conn, resumed, hello);
  cancel();
  if (!viewer) {
    (void)ws->close(1000, "session ended");
    ws->closeNow();
    return;
  }

  keepAlive(ws, live->timings(), live->hooks());
  // From here the connection lives on the I/O threads; the handler's thread goes back.
  KeyTarget keys;
  keys.text = [live](std::string_view text) {
    // Anything that is not a usable resize request is ignored.
    if (auto size = parseResize(text)) (void)live->Resize(size->first, size->second);
  };
  keys.writeNow = [live](std::string_view data) { return live->WriteNow(data); };
  keys.write = [live](std::string_view data) { return live->Write(data); };
  keys.ended = [live, ws, conn] {
    live->Detach(conn.get());
    ws->closeNow();
  };
  KeyReader::start(ws, std::move(keys));
}

void ServeGone(base::http::ResponseWriter& w, base::http::Request& r, const std::string& sid,
               const Record& rec) {
  auto accepted = base::http::accept(w, r, acceptOptions());
  if (!accepted) return;
  std::shared_ptr<base::http::WebSocket> ws = *accepted;
  std::string msg = goneMessage(sid, rec);
  auto [ctx, cancel] = base::withTimeout(r.context(), kGoneWriteDeadline);
  auto s = ws->write(ctx, MessageType::text, msg);
  cancel();
  if (!s) {
    ws->closeNow();
    return;
  }
  (void)ws->close(1000, "session gone");
}

}  // namespace runner::terminal
