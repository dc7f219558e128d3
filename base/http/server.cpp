// The HTTP server's connections: the accept loop, reading and parsing each request's head on
// the shared i/o threads, handing it to a handler thread, keeping the connection alive for the
// next request or closing it, and the server's shutdown. The handler threads, the hang-up watch,
// the body reader and the writer are in the server_*.cpp files beside this one.

#include "base/http/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/http/io_internal.h"
#include "base/http/net_internal.h"
#include "base/http/server_internal.h"
#include "base/http/watch.h"

namespace base::http {

using detail::ConnBody;
using detail::ConnWriter;
using detail::Parser;

namespace {

// A burst of at least this many connections gives its freed memory back once all have closed.
constexpr size_t kTrimAfterConns = 64;
// Beast keeps field offsets in 16 bits; every line of a head must stay below this.
constexpr size_t kMaxHeadLine = 64 * 1024;
// Read buffers larger than this are cut to what they hold once their request is answered.
constexpr size_t kKeptInbuf = 64 * 1024;
// What one read may bring of a head before it is charged to the head budget.
constexpr size_t kUnchargedHead = 16 * 1024;
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A connection that waits keeps only what the client already sent of the next request, so an
// idle connection holds no buffer at all; a busy one keeps its buffers from request to request.
void keepLittle(Server::Impl::Conn& c) {
  if (c.inbuf.size() == 0) c.inbuf.shrink_to_fit();
  if (c.head.empty()) c.head.shrink_to_fit();
}

// What the server was sent before it could even build a request: answered and closed.
void answerAndClose(int fd, int status, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, statusText(status), body);
  (void)detail::sendAll(fd, out, Clock::now() + std::chrono::seconds(1));
}

// Closes so that an answer already sent is not destroyed by a reset over unread input. The
// drain takes in a refused body of a few MiB (a client sending one learns the answer only once it
// has sent it), within a second.
void lingeringClose(UniqueFd fd) {
  ::shutdown(fd.get(), SHUT_WR);
  char buf[16384];
  auto until = Clock::now() + std::chrono::seconds(1);
  size_t total = 0;
  while (total < (16u << 20)) {
    auto r = detail::recvSome(fd.get(), buf, sizeof buf, until);
    if (!r || *r == 0) break;
    total += *r;
  }
}

}  // namespace

Server::Impl::Impl(Handler h, ServerOptions o) : handler(std::move(h)), opt(std::move(o)) {
  wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Requests get contexts of their own; the base context reaches them through this link.
  baseLink = opt.baseContext.onCancel([this] { cancelAll(); });
}

Server::Impl::~Impl() = default;

void Server::Impl::cancelAll() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lk(mu);
    for (auto& [id, c] : conns) {
      std::lock_guard cl(c->m);
      if (c->cancel) cancels.push_back(c->cancel);
    }
  }
  for (auto& c : cancels) c();
}

void Server::Impl::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd.get(), &one, sizeof one);
}

void Server::Impl::upgradeEnded(uint64_t id) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  it->second->upgradeOpen = false;
  it->second->closeUpgrade = nullptr;
  if (it->second->parked) conns.erase(it);
  cv.notify_all();
}

Server::Impl::Conn::Head Server::Impl::parseBuffered(Conn& c, bool& complete) {
  complete = false;
  try {
    while (!c.parser->is_header_done()) {
      auto d = c.inbuf.data();
      if (d.size() == 0) return Conn::Head::complete;
      error_code ec;
      size_t n = c.parser->put(d, ec);
      c.head.append(static_cast<const char*>(d.data()), std::min(n, d.size()));
      c.inbuf.consume(n);
      if (ec == bhttp::error::need_more) return Conn::Head::complete;
      if (ec == bhttp::error::header_limit) return Conn::Head::tooLarge;
      if (ec) return Conn::Head::malformed;
      if (n == 0) return Conn::Head::complete;
    }
  } catch (const std::length_error&) {
    // Beast's tables cannot hold a name or value this long.
    return Conn::Head::tooLarge;
  }
  complete = true;
  return Conn::Head::complete;
}

Server::Impl::Read Server::Impl::readSome(Conn& c, size_t& got) {
  // Into the stack first: a connection keeps a buffer only as large as what it was sent.
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(c.sd.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      auto space = c.inbuf.prepare(static_cast<size_t>(n));
      std::memcpy(space.data(), buf, static_cast<size_t>(n));
      c.inbuf.commit(static_cast<size_t>(n));
      got = static_cast<size_t>(n);
      return Read::some;
    }
    if (n == 0) return Read::gone;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::none;
    return Read::gone;
  }
}

bool Server::Impl::quickRequest(Conn& c) const {
  if (!opt.quick) return false;
  const Parser& p = *c.parser;
  if (p.chunked() || p.upgrade() || (p.content_length() && *p.content_length() > 0)) {
    return false;
  }
  const auto& msg = p.get();
  return opt.quick(std::string_view(msg.method_string().data(), msg.method_string().size()),
                   std::string_view(msg.target().data(), msg.target().size()));
}

void Server::Impl::readHead(const ConnPtr& c) {
  if (!c->parser || c->parserUsed) {
    c->parser.emplace();
    c->parserUsed = false;
    c->parser->header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(opt.maxHeaderBytes, 1u << 30)));
    c->parser->body_limit(boost::none);
    c->head.clear();
    c->headStarted.reset();
  }
  if (shuttingDown.load()) return finishConn(c, false);
  bool complete = false;
  Conn::Head got = Conn::Head::complete;
  // A head answered where it is read holds nothing once this returns, so what is read is charged
  // to the budget only when the head waits: for more bytes or for a handler thread. (The budget
  // is shared by every thread; a quick request leaves it alone.) A head that keeps coming is
  // charged as it grows.
  size_t uncharged = 0;
  auto overBudget = [&] {
    c->state = Conn::active;
    if (!pool.post([this, c] { serveHead(c, Conn::Head::overBudget); })) finishConn(c, false);
  };
  for (;;) {
    got = c->inbuf.size() > 0 ? parseBuffered(*c, complete) : Conn::Head::complete;
    if (complete || got != Conn::Head::complete) break;
    // Whatever has come already is taken before waiting: a wait holds no buffer.
    size_t n = 0;
    Read r = readSome(*c, n);
    if (r == Read::gone) return finishConn(c, false);
    if (r == Read::none) break;
    uncharged += n;
    if (uncharged > kUnchargedHead) {
      if (!chargeHead(*c, std::exchange(uncharged, 0))) return overBudget();
    }
  }
  if (complete || got != Conn::Head::complete) {
    // Paired with shutdown(): it sets the flag, then closes connections it sees idle.
    c->state = Conn::active;
    if (shuttingDown.load()) return finishConn(c, false);
    c->first = false;
    if (got == Conn::Head::complete && quickRequest(*c)) return serveQuick(c);
    if (uncharged > 0 && !chargeHead(*c, uncharged)) return overBudget();
    if (!pool.post([this, c, got] { serveHead(c, got); })) finishConn(c, false);
    return;
  }
  if (uncharged > 0 && !chargeHead(*c, uncharged)) return overBudget();
  waitHead(c);
}

void Server::Impl::waitHead(const ConnPtr& c) {
  keepLittle(*c);
  auto now = Clock::now();
  if (!c->headStarted && (c->inbuf.size() > 0 || !c->head.empty())) c->headStarted = now;
  Clock::time_point until;
  if (c->headStarted) {
    until = *c->headStarted + opt.readHeaderTimeout;
  } else {
    auto idle = c->first || opt.idleTimeout.count() == 0 ? opt.readHeaderTimeout : opt.idleTimeout;
    until = now + idle;
  }
  uint64_t gen = ++c->waitGen;
  c->timer.expires_at(until);
  c->timer.async_wait([this, c, gen](error_code ec) {
    if (ec || gen != c->waitGen) return;
    ++c->waitGen;
    c->sd.cancel(ec);
    finishConn(c, false);
  });
  c->sd.async_wait(net::posix::descriptor_base::wait_read, [this, c, gen](error_code ec) {
    if (gen != c->waitGen) return;
    ++c->waitGen;
    c->timer.cancel();
    if (ec) return finishConn(c, false);
    readHead(c);
  });
}

void Server::Impl::serveQuick(const ConnPtr& c) {
  bool linger = false;
  std::string answer;
  Served served = Served::close;
  try {
    served = serveRequest(c, linger, &answer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: connection from %s ended: %s\n", c->remote.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "http: connection from %s ended: unknown exception\n", c->remote.c_str());
  }
  if (served == Served::offload) {
    // Its head now waits for a handler thread.
    Conn::Head got = chargeHead(*c, c->head.size()) ? Conn::Head::complete : Conn::Head::overBudget;
    if (!pool.post([this, c, got] { serveHead(c, got); })) finishConn(c, false);
    return;
  }
  refundHead(*c);
  sendQuick(c, std::move(answer), served == Served::keep);
}

namespace {

// Sends from `off` what the socket takes now; false when the connection is gone.
bool sendNow(int fd, std::string_view data, size_t& off) {
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

void Server::Impl::sendQuick(const ConnPtr& c, std::string answer, bool keep) {
  size_t off = 0;
  if (!sendNow(c->sd.native_handle(), answer, off)) return finishConn(c, false);
  if (off == answer.size()) {
    detail::giveBuffer(std::move(answer));
    return answered(c, keep);
  }
  sendRest(c, std::make_shared<std::string>(std::move(answer)), off, keep);
}

void Server::Impl::sendRest(const ConnPtr& c, std::shared_ptr<std::string> answer, size_t off,
                            bool keep) {
  if (!sendNow(c->sd.native_handle(), *answer, off)) return finishConn(c, false);
  if (off == answer->size()) return answered(c, keep);
  // The client is slow to take it: the rest goes as it reads, and nothing waits meanwhile.
  uint64_t gen = ++c->waitGen;
  if (opt.writeTimeout.count() > 0) {
    c->timer.expires_after(opt.writeTimeout);
    c->timer.async_wait([this, c, gen](error_code ec) {
      if (ec || gen != c->waitGen) return;
      ++c->waitGen;
      c->sd.cancel(ec);
      finishConn(c, false);
    });
  }
  c->sd.async_wait(net::posix::descriptor_base::wait_write,
                   [this, c, gen, answer = std::move(answer), off, keep](error_code ec) mutable {
                     if (gen != c->waitGen) return;
                     ++c->waitGen;
                     c->timer.cancel();
                     if (ec) return finishConn(c, false);
                     sendRest(c, std::move(answer), off, keep);
                   });
}

void Server::Impl::answered(const ConnPtr& c, bool keep) {
  if (!keep) return finishConn(c, false);
  c->parserUsed = true;
  if (c->inbuf.capacity() > kKeptInbuf) c->inbuf.shrink_to_fit();
  c->state = Conn::idle;
  if (shuttingDown.load()) return finishConn(c, false);
  // Posted, not called: a client with the next request always ready must not deepen the stack,
  // nor keep the thread from other connections.
  net::post(c->io, [this, c] { readHead(c); });
}

void Server::Impl::serveHead(const ConnPtr& c, Conn::Head got) {
  bool linger = false;
  bool keep = false;
  // The thread's boundary: whatever escapes ends this connection only.
  try {
    if (got == Conn::Head::overBudget) {
      answerAndClose(c->sd.native_handle(), 503, "503 Service Unavailable");
      linger = true;
    } else if (got == Conn::Head::tooLarge) {
      answerAndClose(c->sd.native_handle(), 431, "431 Request Header Fields Too Large");
      linger = true;
    } else if (got == Conn::Head::malformed) {
      answerAndClose(c->sd.native_handle(), 400, "400 Bad Request");
      linger = true;
    } else {
      keep = serveRequest(c, linger) == Served::keep;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: connection from %s ended: %s\n", c->remote.c_str(), e.what());
    linger = false;
    keep = false;
  } catch (...) {
    std::fprintf(stderr, "http: connection from %s ended: unknown exception\n", c->remote.c_str());
    linger = false;
    keep = false;
  }
  // Answered: the head is held no longer, also not by a connection the handler took over.
  refundHead(*c);
  if (c->state.load() == Conn::hijacked) {
    std::function<void()> closeNow;
    {
      std::lock_guard lk(mu);
      if (c->upgradeOpen) {
        // The upgrade goes on without its handler: counted until it closes.
        c->parked = true;
        if (!closed.load()) return;
        closeNow = c->closeUpgrade;
      }
    }
    if (closeNow) return closeNow();
    return finishConn(c, false);
  }
  if (!keep) return finishConn(c, linger);
  answered(c, true);
}

bool Server::Impl::chargeHead(Conn& c, size_t n) {
  size_t used = headBytes.load();
  do {
    if (used + n > opt.headBudget) return false;
  } while (!headBytes.compare_exchange_weak(used, used + n));
  c.headCharge += n;
  return true;
}

void Server::Impl::refundHead(Conn& c) {
  if (c.headCharge > 0) headBytes -= std::exchange(c.headCharge, 0);
}

void Server::Impl::finishConn(const ConnPtr& c, bool linger) {
  if (c->state.load() != Conn::hijacked) {
    UniqueFd fd(c->sd.release());
    watcher.unwatch(c->id, fd.get());
    {
      std::lock_guard lk(mu);
      c->fd = -1;
    }
    if (linger) lingeringClose(std::move(fd));
  }
  refundHead(*c);
  [[maybe_unused]] bool trim = false;
  {
    std::lock_guard lk(mu);
    conns.erase(c->id);
    if (conns.empty()) {
      trim = connsPeak >= kTrimAfterConns;
      connsPeak = 0;
    }
    cv.notify_all();
  }
#ifdef __GLIBC__
  // The allocator keeps what a burst of connections freed; hand it back once they are all gone.
  if (trim) ::malloc_trim(0);
#endif
}

Server::Impl::Served Server::Impl::serveRequest(const ConnPtr& conn, bool& linger,
                                                std::string* quick) {
  const uint64_t id = conn->id;
  const int fd = conn->sd.native_handle();
  const std::string& remote = conn->remote;
  beast::flat_buffer& inbuf = conn->inbuf;
  Parser& parser = *conn->parser;
  detail::FdStream stream{fd, std::nullopt};
  const size_t maxFields = opt.maxHeaderFields > 0 ? opt.maxHeaderFields : SIZE_MAX;
  // Refusals write with a wait: a quick request that earns one is served on a handler thread.
  auto refuse = [&](int status, std::string_view body) {
    if (quick != nullptr) return Served::offload;
    answerAndClose(fd, status, body);
    linger = true;
    return Served::close;
  };
  auto headTooLarge = [&] { return refuse(431, "431 Request Header Fields Too Large"); };

  auto& msg = parser.get();
  std::string_view target(msg.target().data(), msg.target().size());
  // "METHOD target HTTP/1.1"
  if (msg.method_string().size() + target.size() + 10 >= kMaxHeadLine) return headTooLarge();
  bool validTarget = target.starts_with("/") || target == "*" || target.starts_with("http://") ||
                     target.starts_with("https://");
  if (!validTarget || (msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end())) {
    return refuse(
        400, validTarget ? "400 Bad Request: missing required Host header" : "400 Bad Request");
  }
  Headers headers = detail::takeHeaders();
  size_t fields = 0;
  for (const auto& f : msg) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    if (++fields > maxFields || name.size() + 2 + value.size() >= kMaxHeadLine) {
      return headTooLarge();
    }
    headers.add(name, value);
  }
  int64_t contentLength = 0;
  if (parser.chunked()) {
    contentLength = -1;
  } else if (auto cl = parser.content_length()) {
    contentLength = static_cast<int64_t>(*cl);
  }
  if (opt.maxBodyBytes > 0 && contentLength > 0 &&
      static_cast<uint64_t>(contentLength) > opt.maxBodyBytes) {
    return refuse(413, "413 Request Entity Too Large");
  }
  bool expectContinue =
      msg.version() >= 11 && contentLength != 0 && equalFold(headers.get("Expect"), "100-continue");
  auto body =
      std::make_unique<ConnBody>(parser, stream, inbuf, fd, opt.maxBodyBytes, opt.readTimeout,
                                 opt.minBodyRate, opt.minBodyRateGrace, expectContinue);
  ConnBody* bodyPtr = body.get();
  Request req(std::string(msg.method_string()), target, std::move(headers), std::move(body),
              contentLength);
  // A quick request may yet be served again on a handler thread, from the same head; the head's
  // room serves the next one otherwise.
  struct GiveBack {
    Request& r;
    std::string& head;
    bool quick;
    ~GiveBack() {
      detail::giveHeaders(std::move(r.headers()));
      if (quick) head = r.takeHead();
    }
  } giveBack{req, conn->head, quick != nullptr};
  req.setHead(std::move(conn->head));
  conn->head.clear();
  req.setVersion(static_cast<int>(msg.version()));
  req.setRemoteAddr(remote);
  // A context of its own rather than a child of the base context: children of one shared
  // context would all contend for its lock. (Children of a root that never ends do not.) A
  // quick handler returns at once and has nothing to stop: it gets the context that never
  // ends, and when it offloads it is served again with one of its own.
  CancelFunc cancel;
  if (quick == nullptr) {
    static const Context root;
    auto made = withCancel(root);
    cancel = std::move(made.second);
    req.setContext(std::move(made.first));
    bool gone;
    {
      std::lock_guard lk(conn->m);
      conn->cancel = cancel;
      gone = conn->peerGone;
    }
    if (gone || opt.baseContext.done() || closed.load()) cancel();
  }
  ConnWriter w(*this, id, *conn, fd, req, parser, inbuf, quick != nullptr);
  bodyPtr->setWriter(&w);

  try {
    handler(w, req);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: panic serving %s: %s\n", remote.c_str(), e.what());
    w.forceClose();
  } catch (...) {
    std::fprintf(stderr, "http: panic serving %s: unknown exception\n", remote.c_str());
    w.forceClose();
  }
  if (cancel) {
    cancel();
    std::lock_guard lk(conn->m);
    conn->cancel = nullptr;
  }
  if (w.offloaded()) return Served::offload;
  if (w.hijacked()) return Served::close;
  w.finish();
  if (quick != nullptr) *quick = w.takeAnswer();
  if (w.broken() || w.closeAfter()) {
    linger = !parser.is_done();
    return Served::close;
  }
  if (!parser.is_done()) {
    // Discard a small unread body so the connection stays usable, unless the client waits
    // for a "100 Continue" that will not come or sends too slowly.
    if (bodyPtr->awaitingContinue()) return Served::close;
    bodyPtr->setDeadline(Clock::now() + opt.drainTimeout);
    char scratch[16384];
    while (!req.bodyDone()) {
      if (!req.read(std::span<char>(scratch, sizeof scratch))) return Served::close;
    }
  }
  return Served::keep;
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  close();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->conns.empty(); });
  }
}

Server::Impl::Took Server::Impl::acceptOne(int lfd, const std::string& address,
                                           std::chrono::milliseconds& backoff, Error& failure) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  UniqueFd accepted(
      ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!accepted) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return Took::none;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) return Took::conn;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory for now: retry after a growing pause, as Go does.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      std::fprintf(stderr, "http: Accept error: accept: %s; retrying in %lldms\n",
                   detail::errnoText(err).c_str(), static_cast<long long>(backoff.count()));
      return Took::pause;
    }
    failure = errorf("accept tcp {}: accept: {}", address, detail::errnoText(err));
    return Took::fatal;
  }
  backoff = std::chrono::milliseconds(0);
  const int fd = accepted.get();
  detail::setNoDelay(fd);
  std::unique_lock lk(mu);
  if (conns.size() >= opt.maxConnections) {
    lk.unlock();
    [[maybe_unused]] ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL);
    return Took::conn;
  }
  uint64_t id = nextConn++;
  ConnPtr c;
  try {
    c = std::make_shared<Conn>(detail::ioContext());
    c->sd.assign(fd);
    accepted.release();
  } catch (const std::exception& e) {
    // No i/o thread to wait on it: answer as when at the connection cap.
    lk.unlock();
    [[maybe_unused]] ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL);
    backoff = std::chrono::milliseconds(5);
    std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n", e.what(),
                 static_cast<long long>(backoff.count()));
    return Took::pause;
  }
  c->id = id;
  c->fd = fd;
  conns[id] = c;
  connsPeak = std::max(connsPeak, conns.size());
  lk.unlock();
  c->remote = detail::peerAddress(fd);
  Conn* cp = c.get();
  watcher.watch(id, fd, [cp]() -> CancelFunc {
    std::lock_guard cl(cp->m);
    cp->peerGone = true;
    return cp->cancel;
  });
  net::dispatch(c->io, [this, c] { readHead(c); });
  return Took::conn;
}

Status Server::serve(Listener listener) {
  Impl& s = *impl_;
  if (s.shuttingDown.load()) return fail(Error(kServerClosed));
  if (!listener.isOpen()) {
    return fail(errorf("accept tcp {}: use of closed network connection", listener.address()));
  }
  const int lfd = listener.fd();
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {s.wakeFd.get(), POLLIN, 0}};
    int r = ::poll(p, 2, backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1);
    if (r < 0 && errno != EINTR) {
      return fail(errorf("accept tcp {}: poll: {}", listener.address(), detail::errnoText(errno)));
    }
    if (s.shuttingDown.load() || (p[1].revents & POLLIN)) break;
    if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP)) && backoff.count() == 0) continue;
    Error failure;
    if (s.acceptOne(lfd, listener.address(), backoff, failure) == Impl::Took::fatal) {
      return fail(std::move(failure));
    }
  }
  listener.close();
  return fail(Error(kServerClosed));
}

// Accepting on the I/O threads: each wake-up takes what is waiting, then waits again.
struct Server::Impl::Acceptor {
  std::shared_ptr<Watch> watch;
  std::string address;
  int fd = -1;  // owned by the watch
  std::chrono::milliseconds backoff{0};
};

namespace {

void acceptWhenReady(std::weak_ptr<Server::Impl> weak, std::shared_ptr<Server::Impl::Acceptor> a) {
  a->watch->arm([weak, a] {
    auto s = weak.lock();
    if (!s || s->shuttingDown.load()) return;
    Error failure;
    // A bounded batch, so that one busy listener does not keep its I/O thread from the others.
    for (int i = 0; i < 64; ++i) {
      switch (s->acceptOne(a->fd, a->address, a->backoff, failure)) {
        case Server::Impl::Took::conn:
          continue;
        case Server::Impl::Took::none:
          return acceptWhenReady(weak, a);
        case Server::Impl::Took::pause:
          return a->watch->later(a->backoff, [weak, a] { acceptWhenReady(weak, a); });
        case Server::Impl::Took::fatal:
          std::fprintf(stderr, "http: %s\n", failure.message().c_str());
          a->watch->stop();
          return;
      }
    }
    a->watch->post([weak, a] { acceptWhenReady(weak, a); });
  });
}

}  // namespace

Status Server::start(Listener listener) {
  Impl& s = *impl_;
  if (s.shuttingDown.load()) return fail(Error(kServerClosed));
  if (!listener.isOpen()) {
    return fail(errorf("accept tcp {}: use of closed network connection", listener.address()));
  }
  // The watch takes a descriptor of its own; the socket stays open as long as one refers to it.
  UniqueFd fd(::fcntl(listener.fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd)
    return fail(errorf("accept tcp {}: dup: {}", listener.address(), detail::errnoText(errno)));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(errorf("accept tcp {}: fcntl: {}", listener.address(), detail::errnoText(errno)));
  }
  auto a = std::make_shared<Impl::Acceptor>();
  a->fd = fd.get();
  a->address = listener.address();
  auto watch = Watch::open([&] {
    std::vector<UniqueFd> fds;
    fds.push_back(std::move(fd));
    return fds;
  }());
  if (!watch) return fail(watch.error());
  a->watch = std::move(*watch);
  listener.close();
  {
    std::lock_guard lk(s.mu);
    if (s.shuttingDown.load()) {
      a->watch->stop();
      return fail(Error(kServerClosed));
    }
    s.acceptors.push_back(a);
  }
  acceptWhenReady(impl_, a);
  return {};
}

void Server::Impl::stopAccepting() {
  std::vector<std::shared_ptr<Acceptor>> all;
  {
    std::lock_guard lk(mu);
    all.swap(acceptors);
  }
  for (auto& a : all) a->watch->stop();
}

Status Server::shutdown(const Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.shuttingDown = true;
    for (auto& [id, c] : s.conns) {
      if (c->state == Impl::Conn::idle && c->fd >= 0) ::shutdown(c->fd, SHUT_RD);
    }
  }
  s.wake();
  s.stopAccepting();
  auto reg = ctx.onCancel([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  auto active = [&] {
    size_t n = 0;
    for (auto& [id, c] : s.conns) n += c->state == Impl::Conn::active;
    return n;
  };
  s.cv.wait(lk, [&] { return active() == 0 || ctx.done(); });
  if (active() > 0) return fail(ctx.err());
  return {};
}

void Server::close() {
  Impl& s = *impl_;
  std::vector<CancelFunc> cancels;
  std::vector<std::function<void()>> upgrades;
  {
    std::lock_guard lk(s.mu);
    s.shuttingDown = true;
    s.closed = true;
    for (auto& [id, c] : s.conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      if (c->parked && c->closeUpgrade) upgrades.push_back(c->closeUpgrade);
      std::lock_guard cl(c->m);
      if (c->cancel) cancels.push_back(c->cancel);
    }
  }
  s.wake();
  s.stopAccepting();
  for (auto& c : cancels) c();
  for (auto& u : upgrades) u();
}

size_t Server::headBytes() const { return impl_->headBytes.load(); }

size_t Server::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace base::http
