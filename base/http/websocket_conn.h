#pragma once

// The connection behind a WebSocket, as a template over the stream under it: reads, the send
// queue, pings, the keep-alive and the close. Each stream type is instantiated in a translation
// unit of its own (websocket_accept.cpp, websocket_dial.cpp, websocket_dial_tls.cpp), so that the
// heavy Beast instantiations compile side by side; the server's stream is in
// websocket_edge.h, the client's upgrade in websocket_handshake.h. Never included outside
// base/http.

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <type_traits>

#include "base/http/io_internal.h"
#include "base/http/net_internal.h"
#include "base/http/websocket.h"

namespace base::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;

// The operations every connection offers, whatever stream lies under it.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  virtual ~Impl() = default;
  virtual Result<Message> read(const Context& ctx) = 0;
  virtual Result<Message> readFor(Duration limit, const Context& wake) = 0;
  virtual Result<Message> readEach(const Context& ctx, std::function<bool(Message&)> each) = 0;
  virtual void readAsync(std::function<bool(Message&)> each,
                         std::function<void(Result<Message>)> ended) = 0;
  virtual Status enqueue(const Context* ctx, MessageType type, std::string data,
                         std::function<void(Status)> written = {}) = 0;
  virtual Status ping(const Context& ctx) = 0;
  virtual Status close(int code, std::string_view reason) = 0;
  virtual void closeNow() = 0;
  virtual void closeSoon(int code, std::string_view reason) = 0;
  virtual void keepAlive(Duration period, Duration pongDeadline,
                         std::function<void(bool answered)> seen) = 0;
  virtual std::optional<CloseStatus> closeStatus() const = 0;
  virtual void setReadLimit(size_t n) = 0;
  virtual size_t queuedMessages() const = 0;
  virtual size_t queuedBytes() const = 0;
  std::string subprotocol;
  std::string remoteAddr;

  // `closed` runs once, when the socket is closed or the connection destroyed (at once when
  // that has happened already): the server counts an upgraded connection until then.
  void whenClosed(std::function<void()> closed) {
    {
      std::lock_guard lk(closedMu_);
      if (!closedRan_) {
        closed_ = std::move(closed);
        return;
      }
    }
    closed();
  }

 protected:
  void runClosed() {
    std::function<void()> closed;
    {
      std::lock_guard lk(closedMu_);
      if (closedRan_) return;
      closedRan_ = true;
      closed.swap(closed_);
    }
    if (closed) closed();
  }

 private:
  std::mutex closedMu_;
  bool closedRan_ = false;
  std::function<void()> closed_;
};

inline Error closedError(const CloseStatus& s) {
  return Error(kWebSocketClosed,
               fmt::format("websocket: closed: status {} reason {}", s.code, quote(s.reason)));
}

// What a client does on its stream before the upgrade: nothing on plain TCP; the TLS stream's
// specialisation (websocket_dial_tls.cpp) runs the TLS handshake.
template <class Stream>
struct BeforeUpgrade {
  template <class Next>
  static void start(Stream&, Next&& next) {
    next(error_code{});
  }
};

template <class Stream>
class WsConn final : public WebSocket::Impl {
 public:
  WsConn(Strand strand, websocket::stream<Stream> ws, const WebSocketOptions& opt)
      : strand_(std::move(strand)), ws_(std::move(ws)), opt_(opt) {
    ws_.auto_fragment(false);
    ws_.read_message_max(opt_.readLimit);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }

  ~WsConn() override { runClosed(); }

  // Installed once the connection is shared, since callbacks keep it alive.
  void start() {
    std::weak_ptr<WebSocket::Impl> weak = shared_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      auto self = weak.lock();
      if (!self) return;
      static_cast<WsConn*>(self.get())->onPong();
    });
  }

  void acceptAsync(std::shared_ptr<bhttp::request<bhttp::empty_body>> req,
                   std::shared_ptr<detail::Completion> done) {
    auto self = shared();
    net::dispatch(strand_, [this, self, req, done] {
      ws_.async_accept(*req, [self, req, done](error_code ec) { done->complete(ec); });
    });
  }

  // The client side: TLS first when the stream has it, then the upgrade.
  void handshakeAsync(std::string host, std::string target,
                      std::shared_ptr<websocket::response_type> res,
                      std::shared_ptr<detail::Completion> done) {
    auto self = shared();
    net::dispatch(strand_, [this, self, host, target, res, done] {
      auto upgrade = [this, self, host, target, res, done] {
        ws_.async_handshake(*res, host, target,
                            [self, res, done](error_code ec) { done->complete(ec); });
      };
      BeforeUpgrade<Stream>::start(ws_.next_layer(), [upgrade, done](error_code ec) {
        if (ec) {
          done->complete(ec);
          return;
        }
        upgrade();
      });
    });
  }

  Result<Message> read(const Context& ctx) override { return readEach(ctx, {}); }

  Result<Message> readFor(Duration limit, const Context& wake) override {
    auto p = beginRead();
    if (!p) return fail(p.error());
    if (!(*p)->done->wait(wake, Clock::now() + limit)) {
      // The read goes on: what it has received so far stays for the next read.
      endRead(false);
      return fail(Error(kTimeout, "websocket: read: timed out"));
    }
    return finishRead(**p);
  }

  Result<Message> readEach(const Context& ctx, std::function<bool(Message&)> each) override {
    auto p = beginRead(std::move(each));
    if (!p) return fail(p.error());
    if (!(*p)->done->wait(ctx)) {
      closeNow();
      (*p)->done->wait(Context());
      endRead(true);
      return fail(ctx.err());
    }
    return finishRead(**p);
  }

  void readAsync(std::function<bool(Message&)> each,
                 std::function<void(Result<Message>)> ended) override {
    auto done = std::make_shared<std::function<void(Result<Message>)>>(std::move(ended));
    std::shared_ptr<PendingRead> p;
    std::optional<Error> refused;
    {
      std::lock_guard lk(mu_);
      if (reading_ || pending_) {
        refused = Error("websocket: concurrent read");
      } else if (peerClose_) {
        refused = closedError(*peerClose_);
      } else if (broken_) {
        refused = Error(kWebSocketBroken, brokenText_);
      } else {
        reading_ = true;
        p = pending_ = std::make_shared<PendingRead>();
      }
    }
    auto self = shared();
    if (refused) {
      net::post(strand_, [done, e = *refused] { (*done)(fail(e)); });
      return;
    }
    net::dispatch(strand_, [this, self, p, each = std::move(each), done]() mutable {
      readNext(p, std::make_shared<std::function<bool(Message&)>>(std::move(each)), done);
    });
  }

  Status enqueue(const Context* ctx, MessageType type, std::string data,
                 std::function<void(Status)> written) override {
    if (ctx && ctx->done()) return fail(ctx->err());
    auto item = std::make_shared<Item>();
    item->kind = Item::Kind::data;
    item->text = type == MessageType::text;
    item->data = std::move(data);
    item->written = std::move(written);
    if (ctx) item->done = std::make_shared<detail::Completion>();
    if (auto s = push(item); !s) return s;
    if (!ctx) return {};
    if (!item->done->wait(*ctx)) {
      // Part of the frame may be on the wire already: the stream cannot go on.
      closeNow();
      return fail(ctx->err());
    }
    return writeResult(item->done->ec());
  }

  Status ping(const Context& ctx) override {
    uint64_t want;
    {
      std::lock_guard lk(mu_);
      want = ++pingsSent_;
    }
    auto item = std::make_shared<Item>();
    item->kind = Item::Kind::ping;
    item->done = std::make_shared<detail::Completion>();
    if (auto s = push(item); !s) return s;
    if (!item->done->wait(ctx)) {
      closeNow();
      return fail(ctx.err());
    }
    if (auto s = writeResult(item->done->ec()); !s) return s;
    auto reg = ctx.onCancel([this] {
      std::lock_guard lk(mu_);
      readersCv_.notify_all();
    });
    std::unique_lock lk(mu_);
    readersCv_.wait(lk, [&] { return pongsSeen_ >= want || broken_ || peerClose_ || ctx.done(); });
    if (pongsSeen_ >= want) return {};
    if (peerClose_) return fail(closedError(*peerClose_));
    if (broken_) return fail(Error(kWebSocketBroken, brokenText_));
    return fail(ctx.err());
  }

  Status close(int code, std::string_view reason) override {
    {
      std::lock_guard lk(mu_);
      if (broken_ && !peerClose_) return fail(Error(kWebSocketBroken, brokenText_));
      if (closeSent_) return fail(Error("websocket: close sent twice"));
      closeSent_ = true;
    }
    auto deadline = Clock::now() + opt_.closeTimeout;
    auto item = std::make_shared<Item>();
    item->kind = Item::Kind::close;
    item->code = code;
    // A close frame carries at most 123 bytes of reason.
    item->data = std::string(reason.substr(0, 123));
    item->done = std::make_shared<detail::Completion>();
    if (auto s = push(item, true); !s) {
      closeNow();
      return s;
    }
    if (!item->done->wait(Context(), deadline)) {
      closeNow();
      return fail(Error(kTimeout, "websocket: close frame not written in time"));
    }
    if (item->done->ec()) {
      closeNow();
      return writeResult(item->done->ec());
    }
    // Wait for the peer's close: seen by a running reader, or by reading here.
    bool reader;
    {
      std::lock_guard lk(mu_);
      // A finished read nobody took is no reader: the loop below takes it.
      reader = pending_ != nullptr && !pending_->done->done();
    }
    if (!reader) {
      auto [ctx, cancel] = withDeadline(Context(), deadline);
      for (;;) {
        auto m = read(ctx);
        if (!m) break;
      }
      cancel();
    } else {
      std::unique_lock lk(mu_);
      readersCv_.wait_until(lk, deadline, [&] { return peerClose_ || broken_; });
    }
    std::optional<CloseStatus> answered;
    {
      std::lock_guard lk(mu_);
      answered = peerClose_;
    }
    closeNow();
    if (!answered) return fail(Error(kTimeout, "websocket: peer did not answer the close"));
    return {};
  }

  // Keeps an object (such as the TLS context) alive as long as the connection.
  void keep(std::shared_ptr<void> p) { kept_ = std::move(p); }

  void keepAlive(Duration period, Duration pongDeadline,
                 std::function<void(bool answered)> seen) override {
    auto self = shared();
    net::dispatch(strand_, [this, self, period, pongDeadline, seen = std::move(seen)]() mutable {
      kaPeriod_ = period;
      kaDeadline_ = pongDeadline;
      kaSeen_ = std::move(seen);
      kaArm();
    });
  }

  void closeSoon(int code, std::string_view reason) override {
    {
      std::lock_guard lk(mu_);
      if (broken_ || closeSent_) return;
      closeSent_ = true;
    }
    auto item = std::make_shared<Item>();
    item->kind = Item::Kind::close;
    item->code = code;
    item->data = std::string(reason.substr(0, 123));
    // The close operation ends once the peer has answered.
    item->written = [weak = weak()](Status) {
      if (auto self = weak.lock()) self->closeNow();
    };
    if (!push(item, true)) return closeNow();
    auto self = shared();
    net::dispatch(strand_, [this, self] {
      closeTimer_.expires_after(opt_.closeTimeout);
      closeTimer_.async_wait([weak = weak()](error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->closeNow();
      });
    });
  }

  void closeNow() override {
    auto self = shared();
    net::dispatch(strand_, [this, self] {
      ++kaGen_;
      kaSeen_ = nullptr;
      kaTimer_.cancel();
      closeTimer_.cancel();
      error_code ec;
      auto& sock = beast::get_lowest_layer(ws_).socket();
      if (sock.is_open()) {
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
      }
    });
    {
      std::lock_guard lk(mu_);
      if (!broken_) {
        broken_ = true;
        if (brokenText_.empty()) brokenText_ = "websocket: connection closed";
      }
      readersCv_.notify_all();
    }
    runClosed();
  }

  std::optional<CloseStatus> closeStatus() const override {
    std::lock_guard lk(mu_);
    return peerClose_;
  }

  void setReadLimit(size_t n) override {
    auto self = shared();
    net::dispatch(strand_, [this, self, n] { ws_.read_message_max(n); });
  }

  size_t queuedMessages() const override {
    std::lock_guard lk(mu_);
    return queue_.size();
  }
  size_t queuedBytes() const override {
    std::lock_guard lk(mu_);
    return queuedBytes_;
  }

 private:
  struct Item {
    enum class Kind { data, ping, close } kind = Kind::data;
    bool text = false;
    int code = 0;
    std::string data;
    std::shared_ptr<detail::Completion> done;
    std::function<void(Status)> written;  // called on the strand
  };

  std::shared_ptr<WsConn> shared() { return std::static_pointer_cast<WsConn>(shared_from_this()); }

  // One read of the stream: a timed read that ran out leaves it running for the next read.
  struct PendingRead {
    std::shared_ptr<detail::Completion> done = std::make_shared<detail::Completion>();
    bool text = false;  // written on the strand before `done` completes
    std::string data;
  };

  // Takes up the read under way, or starts one. With `each`, the read goes on past every
  // message that it takes.
  Result<std::shared_ptr<PendingRead>> beginRead(std::function<bool(Message&)> each = {}) {
    std::shared_ptr<PendingRead> p;
    {
      std::lock_guard lk(mu_);
      if (reading_) return fail(Error("websocket: concurrent read"));
      if (pending_) {
        // A timed read's message comes first; handing the rest on is for the next call.
        reading_ = true;
        return pending_;
      }
      if (peerClose_) return fail(closedError(*peerClose_));
      if (broken_) return fail(Error(kWebSocketBroken, brokenText_));
      reading_ = true;
      p = pending_ = std::make_shared<PendingRead>();
    }
    auto self = shared();
    net::dispatch(strand_, [this, self, p, each = std::move(each)]() mutable {
      readNext(p, std::make_shared<std::function<bool(Message&)>>(std::move(each)));
    });
    return p;
  }

  // On the strand: one message into `p`, or to `each` and on to the next. With `ended`, the
  // read's result goes there instead of to a waiting caller.
  void readNext(const std::shared_ptr<PendingRead>& p,
                const std::shared_ptr<std::function<bool(Message&)>>& each,
                const std::shared_ptr<std::function<void(Result<Message>)>>& ended = nullptr) {
    ws_.async_read(readBuf_, [this, self = shared(), p, each, ended](error_code ec, size_t n) {
      p->text = ws_.got_text();
      if (ec) {
        onReadError(ec);
      } else {
        p->data = beast::buffers_to_string(readBuf_.data());
      }
      readBuf_.consume(readBuf_.size());
      if (!ec && *each) {
        Message m{p->text ? MessageType::text : MessageType::binary, std::move(p->data)};
        if ((*each)(m)) return readNext(p, each, ended);
        p->text = m.type == MessageType::text;
        p->data = std::move(m.data);
      }
      p->done->complete(ec, n);
      if (ended) (*ended)(finishRead(*p));
    });
  }

  // The waiting caller leaves; `finished` when the read it waited on is over.
  void endRead(bool finished) {
    std::lock_guard lk(mu_);
    reading_ = false;
    if (finished) pending_ = nullptr;
    readersCv_.notify_all();
  }

  Result<Message> finishRead(PendingRead& p) {
    endRead(true);
    std::lock_guard lk(mu_);
    if (error_code ec = p.done->ec()) {
      if (peerClose_) return fail(closedError(*peerClose_));
      if (ec == websocket::error::message_too_big) return fail(Error(kWebSocketTooBig));
      return fail(Error(kWebSocketBroken, brokenText_.empty() ? ec.message() : brokenText_));
    }
    return Message{p.text ? MessageType::text : MessageType::binary, std::move(p.data)};
  }

  Status writeResult(error_code ec) {
    if (!ec) return {};
    std::lock_guard lk(mu_);
    if (peerClose_) return fail(closedError(*peerClose_));
    return fail(Error(kWebSocketBroken, brokenText_.empty() ? ec.message() : brokenText_));
  }

  Status push(const std::shared_ptr<Item>& item, bool control = false) {
    bool full = false;
    {
      std::lock_guard lk(mu_);
      if (peerClose_) return fail(closedError(*peerClose_));
      if (broken_) return fail(Error(kWebSocketBroken, brokenText_));
      if (closeSent_ && !control) return fail(Error(kWebSocketClosed, "websocket: close sent"));
      full = item->kind == Item::Kind::data &&
             (queue_.size() >= opt_.maxQueuedMessages ||
              queuedBytes_ + item->data.size() > opt_.maxQueuedBytes);
      if (full) {
        broken_ = true;
        brokenText_ = "websocket: send queue full";
      } else {
        queue_.push_back(item);
        queuedBytes_ += item->data.size();
      }
    }
    if (full) {
      // The peer is not reading: a close frame could not get through either, so drop it.
      closeNow();
      return fail(Error(kWebSocketQueueFull));
    }
    auto self = shared();
    net::dispatch(strand_, [this, self] { pump(); });
    return {};
  }

  // On the strand: starts the next write unless one is running. A data message whose stream can
  // take a frame of ours at once goes out right here, without an operation of Beast's whose
  // completion would come back through the I/O loop.
  void pump() {
    // A caller told from inside the loop (a message's `written`) may queue the next message: this
    // loop takes it up.
    if (pumping_) return;
    pumping_ = true;
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{pumping_};
    while (!writing_) {
      std::shared_ptr<Item> item;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) return;
        item = queue_.front();
      }
      writing_ = true;
      if constexpr (requires(Stream & st) { st.idle(); }) {
        if (item->kind == Item::Kind::data && writeOwn(item)) continue;
      }
      auto self = shared();
      auto onDone = [this, self, item](error_code ec, size_t = 0) {
        if (finish(item, ec)) pump();
      };
      switch (item->kind) {
        case Item::Kind::data:
          ws_.text(item->text);
          ws_.async_write(net::buffer(item->data), onDone);
          break;
        case Item::Kind::ping:
          ws_.async_ping({}, [onDone](error_code ec) { onDone(ec); });
          break;
        case Item::Kind::close:
          // kNoStatus asks for a close frame without a code.
          ws_.async_close(
              websocket::close_reason(item->code == close_code::kNoStatus
                                          ? websocket::close_code::none
                                          : static_cast<websocket::close_code>(item->code),
                                      item->data),
              [onDone](error_code ec) { onDone(ec); });
          break;
      }
    }
  }

  // On the strand, `writing_` set: the message as one frame of ours, as Beast would write it (a
  // server's frames are not masked, and nothing is compressed), while the socket has nothing else
  // under way. False when it is left to Beast. True when it is done (writing_ clear, the next may
  // start) or its rest is on its way (writing_ stays set until that is out).
  bool writeOwn(const std::shared_ptr<Item>& item) {
    auto& st = ws_.next_layer();
    if (!st.idle() || !ws_.is_open()) return false;
    char head[10];
    size_t n = item->data.size();
    size_t len = 2;
    head[0] = static_cast<char>(0x80 | (item->text ? 0x1 : 0x2));
    if (n < 126) {
      head[1] = static_cast<char>(n);
    } else if (n <= 0xFFFF) {
      head[1] = 126;
      head[2] = static_cast<char>(n >> 8);
      head[3] = static_cast<char>(n);
      len = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>(uint64_t{n} >> (56 - 8 * i));
      len = 10;
    }
    error_code ec;
    auto sent = st.sendNow(std::string_view(head, len), item->data, ec,
                           [this, self = shared(), item](error_code ec) {
                             if (finish(item, ec)) pump();
                           });
    if (sent == std::remove_reference_t<decltype(st)>::Sent::later) return true;
    finish(item, ec);
    return true;
  }

  // The message is out (or failed): its callers are told. True when the next may start.
  bool finish(const std::shared_ptr<Item>& item, error_code ec) {
    writing_ = false;
    std::deque<std::shared_ptr<Item>> failed;
    {
      std::lock_guard lk(mu_);
      if (!ec && item->kind == Item::Kind::close && !peerClose_) {
        // The close operation itself waited for the peer's answer.
        auto r = ws_.reason();
        CloseStatus s;
        s.code = r.code == websocket::close_code::none ? close_code::kNoStatus : r.code;
        s.reason = std::string(r.reason.data(), r.reason.size());
        peerClose_ = s;
        readersCv_.notify_all();
      }
      if (!queue_.empty() && queue_.front() == item) {
        queue_.pop_front();
        queuedBytes_ -= item->data.size();
      }
      if (ec) {
        if (!broken_) {
          broken_ = true;
          brokenText_ = fmt::format("websocket: write: {}", ec.message());
        }
        failed.swap(queue_);
        queuedBytes_ = 0;
        readersCv_.notify_all();
      }
    }
    if (item->done) item->done->complete(ec);
    if (item->written) item->written(writeResult(ec));
    for (auto& f : failed) {
      if (f->done) f->done->complete(ec);
      if (f->written) f->written(writeResult(ec));
    }
    if (ec) {
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return false;
    }
    return true;
  }

  // On the strand, from the read's completion.
  void onReadError(error_code ec) {
    std::lock_guard lk(mu_);
    if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      CloseStatus s;
      s.code = r.code == websocket::close_code::none ? close_code::kNoStatus : r.code;
      s.reason = std::string(r.reason.data(), r.reason.size());
      peerClose_ = s;
    } else if (!broken_) {
      broken_ = true;
      brokenText_ = ec == websocket::error::message_too_big
                        ? std::string("websocket: message too big")
                        : fmt::format("websocket: read: {}", ec.message());
    }
    readersCv_.notify_all();
  }

  // On the strand, from the read that saw the pong.
  void onPong() {
    {
      std::lock_guard lk(mu_);
      pongsSeen_ = pingsSent_;
      readersCv_.notify_all();
      if (kaWant_ == 0 || pongsSeen_ < kaWant_) return;
    }
    kaWant_ = 0;
    kaEnd(true);
  }

  std::weak_ptr<WebSocket::Impl> weak() { return shared_from_this(); }

  // The keep-alive, on the strand. Every step carries the generation it was armed in, so a step
  // that a later one replaced does nothing.
  void kaArm() {
    uint64_t gen = ++kaGen_;
    kaTimer_.expires_after(kaPeriod_);
    kaTimer_.async_wait([this, weak = weak(), gen](error_code ec) {
      auto self = weak.lock();
      if (!self || ec || gen != kaGen_) return;
      kaPing(gen);
    });
  }

  void kaPing(uint64_t gen) {
    uint64_t want;
    {
      std::lock_guard lk(mu_);
      if (broken_ || peerClose_ || closeSent_) return;
      want = ++pingsSent_;
    }
    kaWant_ = want;
    auto item = std::make_shared<Item>();
    item->kind = Item::Kind::ping;
    item->written = [this, weak = weak(), gen](Status s) {
      auto self = weak.lock();
      if (!self || s || gen != kaGen_) return;
      kaEnd(false);
    };
    if (!push(item)) return kaEnd(false);
    kaTimer_.expires_after(kaDeadline_);
    kaTimer_.async_wait([this, weak = weak(), gen](error_code ec) {
      auto self = weak.lock();
      if (!self || ec || gen != kaGen_) return;
      kaEnd(false);
    });
  }

  void kaEnd(bool answered) {
    auto seen = kaSeen_;
    if (!answered) {
      ++kaGen_;
      kaWant_ = 0;
      kaTimer_.cancel();
      kaSeen_ = nullptr;
      if (seen) seen(false);
      return;
    }
    if (seen) seen(true);
    if (kaSeen_) kaArm();
  }

  std::shared_ptr<void> kept_;  // destroyed after ws_
  Strand strand_;
  websocket::stream<Stream> ws_;
  WebSocketOptions opt_;
  net::steady_timer kaTimer_{strand_};  // strand only, as the five below
  net::steady_timer closeTimer_{strand_};
  Duration kaPeriod_{};
  Duration kaDeadline_{};
  std::function<void(bool)> kaSeen_;
  uint64_t kaGen_ = 0;
  uint64_t kaWant_ = 0;         // the ping whose pong the keep-alive waits for
  bool writing_ = false;        // strand only
  bool pumping_ = false;        // strand only
  beast::flat_buffer readBuf_;  // strand only

  mutable std::mutex mu_;
  std::condition_variable readersCv_;
  std::deque<std::shared_ptr<Item>> queue_;
  size_t queuedBytes_ = 0;
  bool reading_ = false;                  // a caller waits on the read
  std::shared_ptr<PendingRead> pending_;  // the read under way, waited on or not
  bool broken_ = false;
  bool closeSent_ = false;
  std::string brokenText_;
  std::optional<CloseStatus> peerClose_;
  uint64_t pingsSent_ = 0;
  uint64_t pongsSeen_ = 0;
};

namespace detail {

// A socket for a connected fd, bound to a new strand of the shared I/O context.
Result<tcp::socket> adoptSocket(int fd, const Strand& strand);

}  // namespace detail
}  // namespace base::http
