#include "base/http/server.h"

#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/http/beast_internal.h"
#include "base/http/io_internal.h"
#include "base/http/net_internal.h"

namespace base::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr size_t kWriteBuffer = 16 * 1024;
// A burst of at least this many connections gives its freed memory back once all have closed.
constexpr size_t kTrimAfterConns = 64;
// Unread request bodies up to this size are discarded so the connection can be kept alive.
constexpr uint64_t kMaxDrain = 256 * 1024;
// Beast keeps field offsets in 16 bits; every line of a head must stay below this.
constexpr size_t kMaxHeadLine = 64 * 1024;
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The connection's buffer as the head reader sees it, keeping a copy of every byte the parser
// takes: the head as it arrived, with the blanks around values that the parser trims.
class HeadCapture {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;
  HeadCapture(beast::flat_buffer& b, std::string& head) : b_(b), head_(head) {}
  size_t size() const { return b_.size(); }
  size_t max_size() const { return b_.max_size(); }
  size_t capacity() const { return b_.capacity(); }
  const_buffers_type data() const { return b_.data(); }
  mutable_buffers_type prepare(size_t n) { return b_.prepare(n); }
  void commit(size_t n) { b_.commit(n); }
  void consume(size_t n) {
    auto d = b_.data();
    head_.append(static_cast<const char*>(d.data()), std::min(n, d.size()));
    b_.consume(n);
  }

 private:
  beast::flat_buffer& b_;
  std::string& head_;
};

// Notices clients that hang up, with one epoll thread per server. Each connection is registered
// once for its whole life and only for hang-ups, so requests cost no system call here.
class Watcher {
 public:
  // Called on a hang-up, under the watcher's lock; returns what to run after the lock is left.
  using OnHup = std::function<CancelFunc()>;

  Watcher() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(ep_, EPOLL_CTL_ADD, stop_, &ev);
  }
  ~Watcher() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(ep_);
    ::close(stop_);
  }

  void watch(uint64_t id, int fd, OnHup onHup) {
    {
      std::lock_guard lk(mu_);
      watched_.emplace(id, std::move(onHup));
      // Started with the first connection: a server nobody talks to costs no thread.
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error& e) {
          std::fprintf(stderr, "http: hang-up watcher: start thread: %s\n", e.what());
        }
      }
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lk(mu_);
      watched_.erase(id);
    }
  }

  // After it returns the hang-up function is never called again.
  void unwatch(uint64_t id, int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lk(mu_);
    watched_.erase(id);
  }

 private:
  void loop() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(ep_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) return;
        CancelFunc cancel;
        {
          std::lock_guard lk(mu_);
          auto it = watched_.find(id);
          if (it == watched_.end()) continue;
          cancel = it->second();
        }
        if (cancel) cancel();
      }
    }
  }

  int ep_ = -1;
  int stop_ = -1;
  std::mutex mu_;
  std::map<uint64_t, OnHup> watched_;
  std::thread thread_;
};

// The threads handlers run on. At most `size` of them are members, taking tasks in turn; a
// member whose task turns out long (it streams, takes its connection over, or is still busy
// after kLongTask) leaves, and another thread takes its place when work waits, so short
// requests never queue behind long ones. A thread that left goes back when its task ends and
// there is room, else it ends. Threads start only when work needs them.
class HandlerPool {
 public:
  using Task = std::function<void()>;
  static constexpr auto kLongTask = std::chrono::milliseconds(50);

  explicit HandlerPool(size_t size) : size_(std::max<size_t>(size, 1)) {}
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool() {
    std::vector<std::thread> all;
    {
      std::unique_lock lk(mu_);
      stopping_ = true;
      cv_.notify_all();
      monitorCv_.notify_all();
      idleCv_.wait(lk, [&] { return running_ == 0; });
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      for (auto& t : ended_) all.push_back(std::move(t));
      ended_.clear();
      if (monitor_.joinable()) all.push_back(std::move(monitor_));
    }
    for (auto& t : all) t.join();
  }

  // False when no thread could be had for the task.
  bool post(Task task) {
    std::lock_guard lk(mu_);
    reapEnded();
    queue_.push_back(std::move(task));
    if (idle_ > 0) {
      cv_.notify_one();
      return true;
    }
    if (members_ < size_) {
      if (spawn()) return true;
      if (members_ > 0) return true;  // one of them gets to it
      queue_.pop_back();
      return false;
    }
    startMonitor();
    monitorCv_.notify_one();
    return true;
  }

  // The calling handler thread leaves the pool for the rest of its task.
  static void leave() {
    if (current_ != nullptr) current_->pool->release(*current_);
  }

 private:
  struct Worker {
    HandlerPool* pool = nullptr;
    uint64_t id = 0;
    bool member = true;                          // under mu_
    std::optional<Clock::time_point> busySince;  // under mu_
  };

  // Under mu_.
  // Threads that left the pool and finished: joined at the next post, so a burst of long
  // requests leaves none behind under steady load.
  void reapEnded() {
    for (auto& t : ended_) t.join();
    ended_.clear();
  }

  bool spawn() {
    reapEnded();
    auto w = std::make_shared<Worker>();
    w->pool = this;
    w->id = nextId_++;
    try {
      threads_.emplace(w->id, std::thread([this, w] { run(w); }));
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "http: handler pool: start thread: %s\n", e.what());
      return false;
    }
    ++members_;
    ++running_;
    return true;
  }

  // Under mu_.
  void startMonitor() {
    if (monitor_.joinable()) return;
    try {
      monitor_ = std::thread([this] { watchLong(); });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "http: handler pool: start monitor: %s\n", e.what());
    }
  }

  void release(Worker& w) {
    std::lock_guard lk(mu_);
    releaseLocked(w);
  }

  void releaseLocked(Worker& w) {
    if (!w.member) return;
    w.member = false;
    --members_;
    busy_.erase(w.id);
    if (!queue_.empty() && idle_ == 0) spawn();
  }

  void run(const std::shared_ptr<Worker>& w) {
    current_ = w.get();
    std::unique_lock lk(mu_);
    for (;;) {
      if (!w->member) {
        if (members_ >= size_ || stopping_) break;
        w->member = true;
        ++members_;
      }
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) break;  // stopping
      Task task = std::move(queue_.front());
      queue_.pop_front();
      w->busySince = Clock::now();
      busy_[w->id] = w.get();
      lk.unlock();
      // The thread's boundary: a task's failure ends that task only.
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: handler thread: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "http: handler thread: unknown exception\n");
      }
      task = nullptr;
      lk.lock();
      busy_.erase(w->id);
      w->busySince.reset();
    }
    if (w->member) --members_;
    auto it = threads_.find(w->id);
    if (it != threads_.end()) {
      ended_.push_back(std::move(it->second));
      threads_.erase(it);
    }
    --running_;
    idleCv_.notify_all();
    current_ = nullptr;
  }

  // While work waits with every member busy, members busy for long are let go.
  void watchLong() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (queue_.empty() || idle_ > 0) {
        monitorCv_.wait(lk);
        continue;
      }
      auto now = Clock::now();
      std::vector<Worker*> slow;
      for (auto& [id, w] : busy_) {
        if (w->busySince && now - *w->busySince >= kLongTask) slow.push_back(w);
      }
      for (auto* w : slow) releaseLocked(*w);
      monitorCv_.wait_for(lk, kLongTask / 5);
    }
  }

  const size_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::condition_variable monitorCv_;
  std::deque<Task> queue_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> ended_;
  std::map<uint64_t, Worker*> busy_;
  std::thread monitor_;
  uint64_t nextId_ = 1;
  size_t members_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  static thread_local Worker* current_;
};

thread_local HandlerPool::Worker* HandlerPool::current_ = nullptr;

// Threads the process may run on (its affinity), at least two.
size_t machineThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max<size_t>(static_cast<size_t>(CPU_COUNT(&set)), 2);
  }
  return std::max<size_t>(std::thread::hardware_concurrency(), 2);
}

// What the server was sent before it could even build a request: answered and closed.
void answerAndClose(int fd, int status, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, statusText(status), body);
  (void)detail::sendAll(fd, out, Clock::now() + std::chrono::seconds(1));
}

// Closes so that an answer already sent is not destroyed by a reset over unread input.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  auto until = Clock::now() + std::chrono::milliseconds(200);
  size_t total = 0;
  while (total < (1u << 20)) {
    auto r = detail::recvSome(fd, buf, sizeof buf, until);
    if (!r || *r == 0) break;
    total += *r;
  }
  ::close(fd);
}

std::string_view sniffContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' ||
                             head[i] == '\n' || head[i] == '\f')) {
    ++i;
  }
  std::string_view t = head.substr(i);
  auto startsFold = [&](std::string_view p) { return hasPrefixFold(t, p); };
  if (startsFold("<!DOCTYPE HTML") || startsFold("<HTML") || startsFold("<HEAD") ||
      startsFold("<BODY") || startsFold("<SCRIPT") || startsFold("<P") || startsFold("<H1") ||
      startsFold("<DIV") || startsFold("<TABLE") || startsFold("<BR") || startsFold("<!--")) {
    return "text/html; charset=utf-8";
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (t.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (data.starts_with("PK\x03\x04")) return "application/zip";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Conn {
    enum State : int { idle, active, hijacked };
    // What reading a head on the i/o thread came to.
    enum class Head { complete, tooLarge, malformed };

    explicit Conn(net::io_context& io) : strand(net::make_strand(io)), sd(strand), timer(strand) {}

    uint64_t id = 0;
    int fd = -1;  // under Impl::mu; -1 once hijacked or closed
    std::atomic<int> state{idle};
    std::mutex m;  // guards cancel and peerGone
    CancelFunc cancel;
    bool peerGone = false;
    std::string remote;

    // Used by one side at a time: the strand while the connection waits for a head, the
    // handler thread from the head's end until it hands the connection back.
    net::strand<net::io_context::executor_type> strand;
    net::posix::stream_descriptor sd;
    net::steady_timer timer;
    uint64_t waitGen = 0;  // tells a wait's own completions from those of earlier waits
    beast::flat_buffer inbuf;
    std::unique_ptr<Parser> parser;
    std::string head;
    std::optional<Clock::time_point> headStarted;
    bool first = true;

    // Under Impl::mu: an upgrade that outlives its handler stays here until it closes.
    bool upgradeOpen = false;
    bool parked = false;  // its handler has returned
    std::function<void()> closeUpgrade;
  };
  using ConnPtr = std::shared_ptr<Conn>;

  Handler handler;
  ServerOptions opt;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> closed{false};
  int wakeFd = -1;
  uint64_t nextConn = 1;
  std::map<uint64_t, ConnPtr> conns;
  // The most connections open at once since they were last all closed.
  size_t connsPeak = 0;
  CancelRegistration baseLink;
  Watcher watcher;
  HandlerPool pool{machineThreads()};

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opt(std::move(o)) {
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Requests get contexts of their own; the base context reaches them through this link.
    baseLink = opt.baseContext.onCancel([this] { cancelAll(); });
  }

  void cancelAll() {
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
  ~Impl() { ::close(wakeFd); }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  // On the strand: reads and parses until a head is complete, then hands the connection to a
  // handler thread; closes it when the client leaves or is too slow.
  void readHead(const ConnPtr& c);
  Conn::Head parseBuffered(Conn& c, bool& complete);
  // On a handler thread: answers the request whose head was read, then hands the connection
  // back to the strand for the next one.
  void serveHead(const ConnPtr& c, Conn::Head head);
  bool serveRequest(const ConnPtr& c, bool& linger);
  // Closes and forgets the connection. The caller drives it and has no wait pending on it.
  void finishConn(const ConnPtr& c, bool linger);
  // The upgraded connection of that id has closed.
  void upgradeEnded(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    it->second->upgradeOpen = false;
    it->second->closeUpgrade = nullptr;
    if (it->second->parked) conns.erase(it);
    cv.notify_all();
  }
};

namespace {

// The response side of one request on a socket.
class ConnWriter : public ResponseWriter, public detail::UpgradeBooks {
 public:
  ConnWriter(Server::Impl& srv, uint64_t connId, Server::Impl::Conn& conn, int fd, Request& req,
             Parser& parser, beast::flat_buffer& inbuf)
      : srv_(srv),
        connId_(connId),
        conn_(conn),
        fd_(fd),
        req_(req),
        parser_(parser),
        inbuf_(inbuf) {
    headOnly_ = req.method() == "HEAD";
  }

  Headers& header() override { return header_; }

  void writeHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = header_;
    noBody_ = headOnly_ || status == 204 || status == 304 || (status >= 100 && status < 200);
    if (auto cl = sent_.find("Content-Length")) {
      int64_t v = 0;
      bool ok = !cl->empty();
      for (char c : *cl) {
        if (c < '0' || c > '9' || v > (int64_t{1} << 50)) {
          ok = false;
          break;
        }
        v = v * 10 + (c - '0');
      }
      if (ok) {
        declared_ = v;
      } else {
        sent_.del("Content-Length");
      }
    }
  }

  Status write(std::string_view data) override {
    if (hijacked_) return fail(Error(kHijacked));
    if (broken_) return fail(Error(kConnectionGone));
    if (status_ == 0) writeHeader(200);
    if (data.empty()) return {};
    if (noBody_) {
      written_ += static_cast<int64_t>(data.size());
      return {};
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return fail(Error(kContentLength));
    }
    written_ += static_cast<int64_t>(data.size());
    if (!committed_) {
      if (out_.size() + data.size() <= kWriteBuffer) {
        out_.append(data);
        return {};
      }
      commit(false);
    }
    return writeFramed(data);
  }

  Status flush() override {
    if (hijacked_) return fail(Error(kHijacked));
    if (broken_) return fail(Error(kConnectionGone));
    // A handler that streams holds its connection for long.
    HandlerPool::leave();
    if (status_ == 0) writeHeader(200);
    if (!committed_) commit(false);
    return sendOut();
  }

  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  Result<RawConn> hijack() override {
    if (hijacked_) return fail(Error(kHijacked));
    if (committed_) {
      if (auto s = sendOut(); !s) return fail(s.error());
    }
    hijacked_ = true;
    // An upgraded connection may live for hours: its handler gets a thread of its own.
    HandlerPool::leave();
    srv_.watcher.unwatch(connId_, fd_);
    (void)conn_.sd.release();
    {
      std::lock_guard lk(srv_.mu);
      conn_.fd = -1;
      conn_.state = Server::Impl::Conn::hijacked;
      srv_.cv.notify_all();
    }
    auto data = inbuf_.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    inbuf_.consume(inbuf_.size());
    return RawConn(fd_, std::move(buffered), req_.remoteAddr());
  }

  void setWriteDeadline(std::optional<Clock::time_point> d) override { deadline_ = d; }

  std::function<void()> keepUpgraded(std::function<void()> closeNow) override {
    {
      std::lock_guard lk(srv_.mu);
      conn_.upgradeOpen = true;
      conn_.closeUpgrade = std::move(closeNow);
    }
    return [weak = srv_.weak_from_this(), id = connId_] {
      if (auto s = weak.lock()) s->upgradeEnded(id);
    };
  }

  // Ends the answer once the handler has returned.
  void finish() {
    if (hijacked_ || broken_) return;
    if (status_ == 0) writeHeader(200);
    if (!committed_) {
      commit(true);
    } else if (chunked_) {
      out_ += "0\r\n\r\n";
    }
    (void)sendOut();
    if (declared_ >= 0 && !noBody_ && written_ < declared_) closeAfter_ = true;
  }

  bool hijacked() const { return hijacked_; }
  bool broken() const { return broken_; }
  bool closeAfter() const { return closeAfter_; }
  void forceClose() { closeAfter_ = true; }

 private:
  // Puts the status line and headers in front of what is buffered and picks the framing.
  void commit(bool final) {
    committed_ = true;
    std::string body = std::move(out_);
    out_.clear();
    std::string& h = out_;
    h.reserve(256 + body.size() + sent_.size() * 48);
    std::string_view text = statusText(status_);
    if (text.empty()) {
      h += fmt::format("HTTP/1.1 {} status code {}\r\n", status_, status_);
    } else {
      h += fmt::format("HTTP/1.1 {} {}\r\n", status_, text);
    }

    bool wantClose = !parser_.get().keep_alive() || srv_.shuttingDown.load() ||
                     headerHasToken(sent_.get("Connection"), "close");
    if (!parser_.is_done()) {
      auto left = parser_.content_length_remaining();
      if (!left || *left > kMaxDrain) wantClose = true;
    }
    if (noBody_) {
      if (status_ == 204 || (status_ >= 100 && status_ < 200)) sent_.del("Content-Length");
      if (headOnly_ && declared_ < 0 && final && written_ > 0) {
        sent_.set("Content-Length", std::to_string(written_));
      }
    } else if (declared_ < 0) {
      if (final) {
        sent_.set("Content-Length", std::to_string(body.size()));
        declared_ = static_cast<int64_t>(body.size());
      } else if (req_.version() >= 11) {
        chunked_ = true;
      } else {
        wantClose = true;
      }
    }
    sent_.del("Transfer-Encoding");
    if (!sent_.has("Content-Type") && !noBody_ && !body.empty()) {
      sent_.set("Content-Type", sniffContentType(body));
    }
    for (const auto& [k, v] : sent_) {
      if (equalFold(k, "Connection")) continue;
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    if (!sent_.has("Date")) {
      h += "Date: ";
      h += detail::httpDate();
      h += "\r\n";
    }
    if (chunked_) h += "Transfer-Encoding: chunked\r\n";
    if (wantClose) {
      h += "Connection: close\r\n";
      closeAfter_ = true;
    } else if (req_.version() < 11) {
      h += "Connection: keep-alive\r\n";
    } else if (auto c = sent_.find("Connection")) {
      h += "Connection: ";
      h += *c;
      h += "\r\n";
    }
    h += "\r\n";
    if (!body.empty()) appendFramed(body);
  }

  void appendFramed(std::string_view data) {
    if (chunked_) {
      out_ += fmt::format("{:x}\r\n", data.size());
      out_ += data;
      out_ += "\r\n";
    } else {
      out_ += data;
    }
  }

  Status writeFramed(std::string_view data) {
    if (data.size() >= kWriteBuffer) {
      // Large pieces go straight from the caller's memory.
      std::string sizeLine = chunked_ ? fmt::format("{:x}\r\n", data.size()) : std::string();
      iovec iov[4] = {{out_.data(), out_.size()},
                      {sizeLine.data(), sizeLine.size()},
                      {const_cast<char*>(data.data()), data.size()},
                      {const_cast<char*>("\r\n"), chunked_ ? size_t{2} : size_t{0}}};
      auto s = detail::sendAll(fd_, std::span<iovec>(iov, 4), deadline_, srv_.opt.writeTimeout);
      out_.clear();
      if (!s) broken_ = true;
      return s;
    }
    appendFramed(data);
    if (out_.size() >= kWriteBuffer) return sendOut();
    return {};
  }

  Status sendOut() {
    if (out_.empty()) return {};
    auto s = detail::sendAll(fd_, out_, deadline_, srv_.opt.writeTimeout);
    out_.clear();
    if (!s) broken_ = true;
    return s;
  }

  Server::Impl& srv_;
  uint64_t connId_;
  Server::Impl::Conn& conn_;
  int fd_;
  Request& req_;
  Parser& parser_;
  beast::flat_buffer& inbuf_;
  Headers header_;
  Headers sent_;
  std::string out_;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool headOnly_ = false;
  bool noBody_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool broken_ = false;
  bool hijacked_ = false;
  std::optional<Clock::time_point> deadline_;
};

// The request body, read off the connection as the handler asks for it.
class ConnBody : public BodySource {
 public:
  ConnBody(Parser& parser, detail::FdStream& stream, beast::flat_buffer& buf, int fd,
           uint64_t limit, Duration readTimeout, uint64_t minRate, Duration rateGrace,
           bool expectContinue)
      : parser_(parser),
        stream_(stream),
        buf_(buf),
        fd_(fd),
        limit_(limit),
        readTimeout_(readTimeout),
        minRate_(minRate),
        rateGrace_(rateGrace),
        expectContinue_(expectContinue) {}

  void setWriter(ConnWriter* w) { writer_ = w; }
  // Every later read must end by then, whatever the per-read time-out allows.
  void setDeadline(Clock::time_point d) { deadline_ = d; }
  // The client still waits for "100 Continue" and may never send the body.
  bool awaitingContinue() const { return expectContinue_; }

  Result<size_t> read(std::span<char> out) override {
    if (failed_) return fail(*failed_);
    if (parser_.is_done()) return size_t{0};
    auto now = Clock::now();
    std::optional<Clock::time_point> until = deadline_;
    if (readTimeout_.count() > 0) {
      auto t = now + readTimeout_;
      if (!until || t < *until) until = t;
    }
    // The moment what has come so far falls below the minimum average rate.
    std::optional<Clock::time_point> rateDue;
    if (minRate_ > 0) {
      if (!started_) started_ = now;
      auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(total_) / static_cast<double>(minRate_)));
      rateDue =
          *started_ + std::max(std::chrono::duration_cast<Clock::duration>(rateGrace_), earned);
      if (now >= *rateDue) return tooSlow();
      if (!until || *rateDue < *until) until = rateDue;
    }
    if (expectContinue_) {
      expectContinue_ = false;
      if (writer_ == nullptr || !writer_->headerWritten()) {
        if (auto s = detail::sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", until); !s) {
          return fail(s.error());
        }
      }
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      error_code ec;
      stream_.deadline = until;
      std::optional<Error> thrown;
      try {
        bhttp::read_some(stream_, buf_, parser_, ec);
      } catch (const std::exception& e) {
        // Beast throws on a trailer field too large for its tables.
        thrown = errorf("read body: {}", e.what());
      }
      stream_.deadline.reset();
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = out.size() - parser_.get().body().size;
      if (ec == beast::error::timeout && rateDue && Clock::now() >= *rateDue) return tooSlow();
      if (ec || thrown) {
        Error e = thrown                        ? *thrown
                  : ec == beast::error::timeout ? Error(kTimeout, "read body: i/o timeout")
                  : ec == net::error::eof || ec == bhttp::error::partial_message
                      ? Error(kEOF, "unexpected EOF")
                      : Error::wrapping(fmt::format("read body: {}", ec.message()),
                                        Error(kConnectionGone));
        failed_ = e;
        if (writer_) writer_->forceClose();
        return fail(e);
      }
      if (n > 0 || parser_.is_done()) {
        total_ += n;
        if (limit_ > 0 && total_ > limit_) {
          failed_ = Error(kBodyTooLarge);
          if (writer_) writer_->forceClose();
          return fail(*failed_);
        }
        return n;
      }
    }
  }

 private:
  Result<size_t> tooSlow() {
    failed_ = Error(kTimeout, fmt::format("read body: slower than {} bytes/s", minRate_));
    if (writer_) writer_->forceClose();
    return fail(*failed_);
  }

  Parser& parser_;
  detail::FdStream& stream_;
  beast::flat_buffer& buf_;
  int fd_;
  uint64_t limit_;
  Duration readTimeout_;
  uint64_t minRate_;
  Duration rateGrace_;
  std::optional<Clock::time_point> started_;
  bool expectContinue_;
  std::optional<Clock::time_point> deadline_;
  ConnWriter* writer_ = nullptr;
  uint64_t total_ = 0;
  std::optional<Error> failed_;
};

}  // namespace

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

void Server::Impl::readHead(const ConnPtr& c) {
  if (!c->parser) {
    c->parser = std::make_unique<Parser>();
    c->parser->header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(opt.maxHeaderBytes, 1u << 30)));
    c->parser->body_limit(boost::none);
    c->head.clear();
    c->headStarted.reset();
  }
  if (shuttingDown.load()) return finishConn(c, false);
  bool complete = false;
  Conn::Head got = c->inbuf.size() > 0 ? parseBuffered(*c, complete) : Conn::Head::complete;
  if (complete || got != Conn::Head::complete) {
    // Paired with shutdown(): it sets the flag, then closes connections it sees idle.
    c->state = Conn::active;
    if (shuttingDown.load()) return finishConn(c, false);
    c->first = false;
    if (!pool.post([this, c, got] { serveHead(c, got); })) finishConn(c, false);
    return;
  }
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
  c->sd.async_read_some(c->inbuf.prepare(16 * 1024), [this, c, gen](error_code ec, size_t n) {
    if (gen != c->waitGen) return;
    ++c->waitGen;
    c->timer.cancel();
    if (ec || n == 0) return finishConn(c, false);
    c->inbuf.commit(n);
    if (!c->headStarted) c->headStarted = Clock::now();
    readHead(c);
  });
}

void Server::Impl::serveHead(const ConnPtr& c, Conn::Head got) {
  bool linger = false;
  bool keep = false;
  // The thread's boundary: whatever escapes ends this connection only.
  try {
    if (got == Conn::Head::tooLarge) {
      answerAndClose(c->sd.native_handle(), 431, "431 Request Header Fields Too Large");
      linger = true;
    } else if (got == Conn::Head::malformed) {
      answerAndClose(c->sd.native_handle(), 400, "400 Bad Request");
      linger = true;
    } else {
      keep = serveRequest(c, linger);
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
  c->parser.reset();
  c->state = Conn::idle;
  if (shuttingDown.load()) return finishConn(c, false);
  net::post(c->strand, [this, c] { readHead(c); });
}

void Server::Impl::finishConn(const ConnPtr& c, bool linger) {
  if (c->state.load() != Conn::hijacked) {
    int fd = c->sd.release();
    watcher.unwatch(c->id, fd);
    {
      std::lock_guard lk(mu);
      c->fd = -1;
    }
    if (linger) {
      lingeringClose(fd);
    } else {
      ::close(fd);
    }
  }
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

// True when the connection stays open for the next request.
bool Server::Impl::serveRequest(const ConnPtr& conn, bool& linger) {
  const uint64_t id = conn->id;
  const int fd = conn->sd.native_handle();
  const std::string& remote = conn->remote;
  beast::flat_buffer& inbuf = conn->inbuf;
  Parser& parser = *conn->parser;
  detail::FdStream stream{fd, std::nullopt};
  const size_t maxFields = opt.maxHeaderFields > 0 ? opt.maxHeaderFields : SIZE_MAX;
  auto headTooLarge = [&] {
    answerAndClose(fd, 431, "431 Request Header Fields Too Large");
    linger = true;
    return false;
  };

  auto& msg = parser.get();
  std::string_view target(msg.target().data(), msg.target().size());
  // "METHOD target HTTP/1.1"
  if (msg.method_string().size() + target.size() + 10 >= kMaxHeadLine) return headTooLarge();
  bool validTarget = target.starts_with("/") || target == "*" || target.starts_with("http://") ||
                     target.starts_with("https://");
  if (!validTarget || (msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end())) {
    answerAndClose(
        fd, 400, validTarget ? "400 Bad Request: missing required Host header" : "400 Bad Request");
    linger = true;
    return false;
  }
  Headers headers;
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
    answerAndClose(fd, 413, "413 Request Entity Too Large");
    linger = true;
    return false;
  }
  bool expectContinue =
      msg.version() >= 11 && contentLength != 0 && equalFold(headers.get("Expect"), "100-continue");
  auto body =
      std::make_unique<ConnBody>(parser, stream, inbuf, fd, opt.maxBodyBytes, opt.readTimeout,
                                 opt.minBodyRate, opt.minBodyRateGrace, expectContinue);
  ConnBody* bodyPtr = body.get();
  Request req(std::string(msg.method_string()), target, std::move(headers), std::move(body),
              contentLength);
  req.setHead(std::move(conn->head));
  conn->head.clear();
  req.setVersion(static_cast<int>(msg.version()));
  req.setRemoteAddr(remote);
  // A context of its own rather than a child of the base context: children of one shared
  // context would all contend for its lock.
  auto [ctx, cancel] = withCancel(Context());
  req.setContext(ctx);
  bool gone;
  {
    std::lock_guard lk(conn->m);
    conn->cancel = cancel;
    gone = conn->peerGone;
  }
  if (gone || opt.baseContext.done() || closed.load()) cancel();
  ConnWriter w(*this, id, *conn, fd, req, parser, inbuf);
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
  cancel();
  {
    std::lock_guard lk(conn->m);
    conn->cancel = nullptr;
  }
  if (w.hijacked()) return false;
  w.finish();
  if (w.broken() || w.closeAfter()) {
    linger = !parser.is_done();
    return false;
  }
  if (!parser.is_done()) {
    // Discard a small unread body so the connection stays usable, unless the client waits
    // for a "100 Continue" that will not come or sends too slowly.
    if (bodyPtr->awaitingContinue()) return false;
    bodyPtr->setDeadline(Clock::now() + opt.drainTimeout);
    char scratch[16384];
    while (!req.bodyDone()) {
      if (!req.read(std::span<char>(scratch, sizeof scratch))) return false;
    }
  }
  return true;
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

Status Server::serve(Listener listener) {
  Impl& s = *impl_;
  if (s.shuttingDown.load()) return fail(Error(kServerClosed));
  if (!listener.isOpen()) {
    return fail(errorf("accept tcp {}: use of closed network connection", listener.address()));
  }
  const int lfd = listener.fd();
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1);
    if (r < 0 && errno != EINTR) {
      return fail(errorf("accept tcp {}: poll: {}", listener.address(), detail::errnoText(errno)));
    }
    if (s.shuttingDown.load() || (p[1].revents & POLLIN)) break;
    if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP)) && backoff.count() == 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: retry after a growing pause, as Go does.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::fprintf(stderr, "http: Accept error: accept: %s; retrying in %lldms\n",
                     detail::errnoText(err).c_str(), static_cast<long long>(backoff.count()));
        continue;
      }
      return fail(errorf("accept tcp {}: accept: {}", listener.address(), detail::errnoText(err)));
    }
    backoff = std::chrono::milliseconds(0);
    detail::setNoDelay(fd);
    std::unique_lock lk(s.mu);
    if (s.conns.size() >= s.opt.maxConnections) {
      lk.unlock();
      [[maybe_unused]] ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    uint64_t id = s.nextConn++;
    Impl::ConnPtr c;
    try {
      c = std::make_shared<Impl::Conn>(detail::ioContext());
      c->sd.assign(fd);
    } catch (const std::exception& e) {
      // No i/o thread to wait on it: answer as when at the connection cap.
      lk.unlock();
      [[maybe_unused]] ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL);
      ::close(fd);
      backoff = std::chrono::milliseconds(5);
      std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n", e.what(),
                   static_cast<long long>(backoff.count()));
      continue;
    }
    c->id = id;
    c->fd = fd;
    s.conns[id] = c;
    s.connsPeak = std::max(s.connsPeak, s.conns.size());
    lk.unlock();
    c->remote = detail::peerAddress(fd);
    Impl::Conn* cp = c.get();
    s.watcher.watch(id, fd, [cp]() -> CancelFunc {
      std::lock_guard cl(cp->m);
      cp->peerGone = true;
      return cp->cancel;
    });
    net::dispatch(c->strand, [&s, c] { s.readHead(c); });
  }
  listener.close();
  return fail(Error(kServerClosed));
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
  for (auto& c : cancels) c();
  for (auto& u : upgrades) u();
}

size_t Server::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace base::http
