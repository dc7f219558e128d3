#pragma once

// The HTTP server's parts, shared by its files only (server.cpp: accept and parse;
// server_pool.cpp: the handler threads; server_hangup.cpp: the hang-up watch; server_body.cpp:
// the request body; server_writer.cpp: the answer). Never included outside base/http.

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/http/beast_internal.h"
#include "base/http/server.h"

namespace base::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace detail {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Notices clients that hang up, with one epoll thread per server. Each connection is registered
// once for its whole life and only for hang-ups, so requests cost no system call here.
class Watcher {
 public:
  // Called on a hang-up, under the watcher's lock; returns what to run after the lock is left.
  using OnHup = std::function<CancelFunc()>;

  Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  void watch(uint64_t id, int fd, OnHup onHup);
  // After it returns the hang-up function is never called again.
  void unwatch(uint64_t id, int fd);

 private:
  void loop();

  UniqueFd ep_;
  UniqueFd stop_;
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
  ~HandlerPool();

  // False when no thread could be had for the task.
  bool post(Task task);

  // The calling handler thread leaves the pool for the rest of its task.
  static void leave();

 private:
  struct Worker {
    HandlerPool* pool = nullptr;
    uint64_t id = 0;
    bool member = true;                          // under mu_
    std::optional<Clock::time_point> busySince;  // under mu_
  };

  // Under mu_.
  void reapEnded();
  bool spawn();
  void startMonitor();
  void releaseLocked(Worker& w);

  void release(Worker& w);
  void run(const std::shared_ptr<Worker>& w);
  void watchLong();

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

// Threads the process may run on (its affinity), at least two.
size_t machineThreads();

}  // namespace detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Conn {
    enum State : int { idle, active, hijacked };
    // What reading a head on the i/o thread came to.
    enum class Head { complete, tooLarge, malformed, overBudget };

    explicit Conn(net::io_context& ctx) : io(ctx.get_executor()), sd(ctx), timer(ctx) {}

    uint64_t id = 0;
    int fd = -1;  // under Impl::mu; -1 once hijacked or closed
    std::atomic<int> state{idle};
    std::mutex m;  // guards cancel and peerGone
    CancelFunc cancel;
    bool peerGone = false;
    std::string remote;

    // Used by one side at a time: the I/O thread while the connection waits for a head, the
    // handler thread from the head's end until it hands the connection back. The context has
    // one thread, which orders the connection's steps as a strand would; a strand would also
    // take one of Asio's shared mutexes, which live as long as the context, scattered among
    // the connections' freed memory.
    net::io_context::executor_type io;
    net::posix::stream_descriptor sd;
    net::steady_timer timer;
    uint64_t waitGen = 0;  // tells a wait's own completions from those of earlier waits
    beast::flat_buffer inbuf;
    // Made again in place for each request; kept while the connection is busy.
    std::optional<detail::Parser> parser;
    bool parserUsed = false;  // its request is answered
    std::string head;
    std::optional<Clock::time_point> headStarted;
    size_t headCharge = 0;  // bytes of this head charged to Impl::headBytes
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
  UniqueFd wakeFd;
  uint64_t nextConn = 1;
  std::map<uint64_t, ConnPtr> conns;
  // The most connections open at once since they were last all closed.
  size_t connsPeak = 0;
  std::atomic<size_t> headBytes{0};
  CancelRegistration baseLink;
  detail::Watcher watcher;
  detail::HandlerPool pool{detail::machineThreads()};

  Impl(Handler h, ServerOptions o);
  ~Impl();

  void cancelAll();
  void wake();

  // What one accept on a listener gave: a connection (or a client already gone), nothing
  // waiting, a pause wanted (out of descriptors or memory: `backoff` grew), or a failure that
  // ends accepting on it.
  enum class Took { conn, none, pause, fatal };
  Took acceptOne(int lfd, const std::string& address, std::chrono::milliseconds& backoff,
                 Error& failure);
  struct Acceptor;
  // Under mu: listeners served from the I/O threads (start).
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  void stopAccepting();

  // On the I/O thread: reads and parses until a head is complete, then serves a quick request
  // there or hands the connection to a handler thread; closes it when the client leaves or is
  // too slow.
  void readHead(const ConnPtr& c);
  Conn::Head parseBuffered(Conn& c, bool& complete);
  // Takes in what the client has sent, without waiting: some bytes, none yet, or the client
  // left (or the socket failed).
  enum class Read { some, none, gone };
  Read readSome(Conn& c, size_t& got);
  // The complete head is of a request to serve on the I/O thread.
  bool quickRequest(Conn& c) const;
  // On a handler thread: answers the request whose head was read, then hands the connection
  // back to the I/O thread for the next one.
  void serveHead(const ConnPtr& c, Conn::Head head);
  // What serving one request came to: keep the connection for the next one, close it, or (for
  // a quick one) serve it again on a handler thread.
  enum class Served { keep, close, offload };
  // `quick`: on the I/O thread, where nothing may wait; the answer is left in `*quick`.
  Served serveRequest(const ConnPtr& c, bool& linger, std::string* quick = nullptr);
  // On the I/O thread: serves a quick request and writes its answer without waiting.
  void serveQuick(const ConnPtr& c);
  void sendQuick(const ConnPtr& c, std::string answer, bool keep);
  // Sends from `off` on without waiting; what the socket does not take goes once it can.
  void sendRest(const ConnPtr& c, std::shared_ptr<std::string> answer, size_t off, bool keep);
  // The answer is out: back to waiting for the next head, or closed. From the I/O thread or a
  // handler thread.
  void answered(const ConnPtr& c, bool keep);
  // On the I/O thread: waits for the client's next bytes, within the head's or the idle time-out.
  void waitHead(const ConnPtr& c);
  // Closes and forgets the connection. The caller drives it and has no wait pending on it.
  void finishConn(const ConnPtr& c, bool linger);
  // The upgraded connection of that id has closed.
  void upgradeEnded(uint64_t id);
  // Charges `n` more bytes of the connection's head to the budget; false when it has no room.
  bool chargeHead(Conn& c, size_t n);
  // Gives back what the connection's head was charged.
  void refundHead(Conn& c);
};

namespace detail {

// Header sets this thread keeps between requests, so that their fields' storage is reused.
Headers takeHeaders();
void giveHeaders(Headers&& h);
// The same for the buffers an answer is gathered in.
std::string takeBuffer();
void giveBuffer(std::string&& s);

// The response side of one request on a socket.
class ConnWriter : public ResponseWriter, public UpgradeBooks {
 public:
  // `quick`: the writer sends nothing itself; the whole answer waits in takeAnswer().
  ConnWriter(Server::Impl& srv, uint64_t connId, Server::Impl::Conn& conn, int fd, Request& req,
             Parser& parser, beast::flat_buffer& inbuf, bool quick = false)
      : srv_(srv),
        connId_(connId),
        conn_(conn),
        fd_(fd),
        req_(req),
        parser_(parser),
        inbuf_(inbuf),
        header_(takeHeaders()),
        out_(takeBuffer()),
        quick_(quick) {
    headOnly_ = req.method() == "HEAD";
  }
  ~ConnWriter() override {
    giveHeaders(std::move(sent_));
    giveHeaders(std::move(header_));
    giveBuffer(std::move(out_));
  }
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  Status write(std::string_view data) override;
  Status flush() override;
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }
  Result<RawConn> hijack() override;
  void setWriteDeadline(std::optional<Clock::time_point> d) override { deadline_ = d; }
  std::function<void()> keepUpgraded(std::function<void()> closeNow) override;
  Result<std::shared_ptr<Stream>> detach() override;
  bool offload() override;

  // Ends the answer once the handler has returned.
  void finish();
  bool offloaded() const { return offloaded_; }
  // A quick writer's answer, once finished.
  std::string takeAnswer() { return std::move(out_); }

  bool hijacked() const { return hijacked_; }
  bool broken() const { return broken_; }
  bool closeAfter() const { return closeAfter_; }
  void forceClose() { closeAfter_ = true; }

 private:
  // Puts the status line and headers in front of what is buffered and picks the framing.
  void commit(bool final);
  void appendFramed(std::string_view data);
  Status writeFramed(std::string_view data);
  Status sendOut();
  // Takes the socket out of the server's hands, which no longer read or close it.
  void takeOver();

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
  const bool quick_ = false;
  bool offloaded_ = false;
  std::optional<Clock::time_point> deadline_;
};

// The request body, read off the connection as the handler asks for it.
class ConnBody : public BodySource {
 public:
  ConnBody(Parser& parser, FdStream& stream, beast::flat_buffer& buf, int fd, uint64_t limit,
           Duration readTimeout, uint64_t minRate, Duration rateGrace, bool expectContinue)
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

  Result<size_t> read(std::span<char> out) override;

 private:
  Result<size_t> tooSlow();

  Parser& parser_;
  FdStream& stream_;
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

}  // namespace detail
}  // namespace base::http
