#include "runner/internal/terminal/server.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/http/watch.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/terminal/keys.h"
#include "runner/internal/terminal/registry.h"
#include "runner/internal/terminal/session.h"

namespace runner::terminal {
namespace {

std::string_view dropSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Over the whole length, so the answer time says nothing about where a guess went wrong.
bool tokenMatches(std::string_view got, std::string_view want) {
  if (want.empty() || got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

// The host part (host and port as written) of an origin such as "http://localhost:7681".
bool originHost(std::string_view origin, std::string& host) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  for (char c : origin.substr(0, scheme)) {
    if (!base::isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = origin.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return false;
  }
  host = std::string(authority);
  return true;
}

void plain(base::http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("X-Content-Type-Options", "nosniff");
  base::http::error(w, text, status);
}

// One connection's program and the way of its output to the page, on the I/O threads. Each
// message carries what the pseudo terminal has ready, read until it has no more (up to one
// message's size): a fast program then costs a message per 64 KiB instead of one per read, and a
// keystroke's echo still goes out at once. One message is on the wire at a time; what the program
// prints meanwhile is read on and joined into the next message. While the next message is full
// the reads wait, and the program blocks in its writes as under any terminal.
class PlainTerm : public std::enable_shared_from_this<PlainTerm> {
 public:
  PlainTerm(std::shared_ptr<Session> sess, std::shared_ptr<base::http::WebSocket> ws,
            std::shared_ptr<base::http::Watch> watch)
      : sess_(std::move(sess)), ws_(std::move(ws)), watch_(std::move(watch)) {}

  ~PlainTerm() {
    // The closer may hold the last reference as it ends.
    if (closer_.joinable() && closer_.get_id() == std::this_thread::get_id()) closer_.detach();
  }

  Session& session() { return *sess_; }

  void start() {
    auto self = shared_from_this();
    watch_->arm([self] { self->step(); });
  }

  // Once: the program is closed (which waits for it, so not on an I/O thread) and the
  // connection with it.
  void end() {
    std::call_once(ended_, [this] {
      watch_->stop();
      ws_->closeNow();
      closer_ = std::jthread([self = shared_from_this()] { (void)self->sess_->Close(); });
    });
  }

 private:
  // On the watch's thread.
  void step() {
    size_t room;
    {
      std::lock_guard lk(mu_);
      if (failed_) return;
      if (inFlight_ && pending_.size() >= kPlainMessageBytes) {
        waitsForRoom_ = true;
        return;
      }
      room = kPlainMessageBytes - (inFlight_ ? pending_.size() : 0);
    }
    watch_->read(room, [self = shared_from_this(), room](base::Result<std::string> out) {
      self->took(std::move(out), room);
    });
  }

  void took(base::Result<std::string> out, size_t room) {
    if (!out) return outputEnded();
    std::string batch = std::move(*out);
    bool over = false;
    if (batch.empty()) {
      // The close's wake-up: what the terminal still has goes out before the end.
      batch.resize(room);
      auto ready = readReady(*sess_, batch);
      batch.resize(ready.bytes);
      over = ready.ended;
    }
    const bool full = batch.size() == room;
    if (!batch.empty()) {
      std::unique_lock lk(mu_);
      if (failed_) return;
      if (inFlight_) {
        pending_.append(batch);
      } else {
        inFlight_ = true;
        lk.unlock();
        sendNext(std::move(batch));
      }
    }
    if (over) return outputEnded();
    if (full) return watch_->post([self = shared_from_this()] { self->step(); });
    step();
  }

  // The last output goes out before the close.
  void outputEnded() {
    {
      std::lock_guard lk(mu_);
      if (failed_) return;
      outputOver_ = true;
      if (inFlight_) return;
    }
    ws_->closeSoon(base::http::close_code::kNormal, "session ended");
  }

  void sendNext(std::string data) {
    base::Status s = ws_->send(base::http::MessageType::binary, std::move(data),
                               [weak = weak_from_this()](base::Status st) {
                                 if (auto self = weak.lock()) self->written(std::move(st));
                               });
    if (!s) fail();
  }

  // On an I/O thread, once a message is out: the next one starts from here.
  void written(base::Status s) {
    if (!s) return fail();
    std::string next;
    bool resume = false, closeNow = false;
    {
      std::lock_guard lk(mu_);
      if (pending_.empty()) {
        inFlight_ = false;
        closeNow = outputOver_;
      } else {
        next = std::move(pending_);
        pending_.clear();
      }
      resume = std::exchange(waitsForRoom_, false);
    }
    if (!next.empty()) sendNext(std::move(next));
    if (closeNow) ws_->closeSoon(base::http::close_code::kNormal, "session ended");
    if (resume) watch_->post([self = shared_from_this()] { self->step(); });
  }

  void fail() {
    std::lock_guard lk(mu_);
    failed_ = true;
    inFlight_ = false;
  }

  const std::shared_ptr<Session> sess_;
  const std::shared_ptr<base::http::WebSocket> ws_;
  const std::shared_ptr<base::http::Watch> watch_;
  std::once_flag ended_;
  std::jthread closer_;
  std::mutex mu_;
  std::string pending_;
  bool inFlight_ = false;
  bool waitsForRoom_ = false;
  bool outputOver_ = false;
  bool failed_ = false;
};

// A resize request: integer cols and rows, each from 1 to 65535.
std::optional<std::pair<uint16_t, uint16_t>> plainResize(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto num = [&](const char* key) -> int64_t {
    auto it = v->find(key);
    if (it == v->end() || !it->is_number_integer()) return -1;
    return it->get<int64_t>();
  };
  int64_t cols = num("cols"), rows = num("rows");
  if (cols <= 0 || rows <= 0 || cols > 65535 || rows > 65535) return std::nullopt;
  return std::make_pair(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
}

}  // namespace

Handler NewHandler(Config cfg) { return Handler(std::move(cfg)); }

bool loopbackHost(std::string_view text) {
  std::string_view host = text;
  // Split host and port: "[::1]:80", "host:80"; a bare IPv6 literal has more than one colon.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) {
      std::string_view after = host.substr(close + 1);
      if (after.empty() || after.front() == ':') host = host.substr(0, close + 1);
    }
  } else if (size_t c = host.find(':');
             c != std::string_view::npos && host.find(':', c + 1) == std::string_view::npos) {
    host = host.substr(0, c);
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &loop, sizeof v6) == 0;
  }
  return false;
}

bool Handler::originAllowed(const base::http::Request& r) const {
  const std::string header = r.header("Origin");
  std::string_view origin = dropSlash(header);
  if (origin.empty()) return true;
  for (const auto& allowed : cfg.AllowedOrigins) {
    if (dropSlash(allowed) == origin) return true;
  }
  std::string host;
  if (!originHost(origin, host)) return false;
  return host == r.host() && loopbackHost(r.host());
}

void Handler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) const {
  if (!originAllowed(r)) return plain(w, 403, "origin_forbidden");
  if (!tokenMatches(r.queryValue("token"), cfg.Token)) return plain(w, 401, "unauthorized");

  base::http::AcceptOptions opts;
  opts.ws.readLimit = kPlainReadLimit;
  // A request that cannot be upgraded is refused before any program starts.
  if (!base::http::isWebSocketUpgrade(r)) {
    (void)base::http::accept(w, r, opts);
    return;
  }
  // The program and its watch come first, so that the connection is served on the watch's I/O
  // thread: an echo then goes out where it was read, and a key and its echo wake no other thread.
  std::shared_ptr<Session> sess;
  base::Result<std::shared_ptr<base::http::Watch>> watch =
      base::fail(base::Error("pty start failed"));
  if (auto started = Start(cfg.Command, cfg.Args, cfg.WorkDir, std::nullopt)) {
    sess = std::move(*started);
    auto fds = sess->WatchFds();
    watch = fds ? base::http::Watch::open(std::move(*fds))
                : base::Result<std::shared_ptr<base::http::Watch>>(base::fail(fds.error()));
    if (watch) opts.near = *watch;
  }
  auto accepted = base::http::accept(w, r, opts);
  if (!accepted || !watch) {
    if (watch) (*watch)->stop();
    if (sess) (void)sess->Close();
    if (accepted) {
      (void)(*accepted)->close(base::http::close_code::kInternalError, "pty start failed");
      (*accepted)->closeNow();
    }
    return;
  }
  std::shared_ptr<base::http::WebSocket> ws = *accepted;

  // From here the connection and its program live on the I/O threads; the handler's thread
  // goes back.
  auto term = std::make_shared<PlainTerm>(sess, ws, std::move(*watch));
  term->start();
  KeyTarget keys;
  keys.text = [term](std::string_view text) {
    if (auto size = plainResize(text)) (void)term->session().Resize(size->first, size->second);
  };
  keys.writeNow = [term](std::string_view data) { return term->session().WriteNow(data); };
  keys.write = [term](std::string_view data) { return term->session().Write(data); };
  keys.ended = [term] { term->end(); };
  KeyReader::start(ws, std::move(keys));
}

}  // namespace runner::terminal
