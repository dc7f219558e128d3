#include "runner/internal/terminal/live_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "runner/internal/terminal/counting_output_test.h"
#include "runner/internal/terminal/thread_count_test.h"
#include "tests/support/eventually.h"

namespace runner::terminal {
namespace {

using namespace std::chrono_literals;
using base::http::MessageType;
using ::testing::HasSubstr;

class LiveTempDir {
 public:
  LiveTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "viewer-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~LiveTempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Context within(base::Duration d) {
  auto [ctx, cancel] = base::withTimeout(base::Context(), d);
  (void)cancel;
  return ctx;
}

using testsupport::eventually;

// What the hooks saw: the closes the runner started, the pump's waits and answered pings. The
// hooks share what they record, so a viewer's last step on an I/O thread may still report after
// the harness is gone.
class Seen {
 public:
  Hooks hooks() {
    Hooks h;
    h.viewerClosing = [s = s_](int code, std::string_view text) {
      std::lock_guard lk(s->mu);
      s->closes.emplace_back(code, std::string(text));
      s->cv.notify_all();
    };
    h.pumpWaits = [s = s_] {
      std::lock_guard lk(s->mu);
      ++s->pumpWaits;
      s->cv.notify_all();
    };
    h.pongReceived = [s = s_] {
      std::lock_guard lk(s->mu);
      ++s->pongs;
      s->cv.notify_all();
    };
    return h;
  }
  // Waits (bounded) until the runner starts a close with this code.
  bool closing(int code, std::string_view text, base::Duration within = 30s) {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, within, [&] {
      for (auto& [c, t] : s_->closes) {
        if (c == code && t == text) return true;
      }
      return false;
    });
  }
  bool pumpWaited(int times, base::Duration within = 30s) {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, within, [&] { return s_->pumpWaits >= times; });
  }
  int pumpWaits() {
    std::lock_guard lk(s_->mu);
    return s_->pumpWaits;
  }
  int pongs() {
    std::lock_guard lk(s_->mu);
    return s_->pongs;
  }
  std::vector<std::pair<int, std::string>> closes() {
    std::lock_guard lk(s_->mu);
    return s_->closes;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> closes;
    int pumpWaits = 0;
    int pongs = 0;
  };
  const std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A loopback server with a small stand-in for the terminal endpoint: "sid" and "attach=1"
// reattach (or get the gone frame), otherwise "script" starts a shell command.
struct Harness {
  LiveTempDir tmp;
  std::shared_ptr<Store> store;
  std::unique_ptr<Registry> reg;
  std::unique_ptr<base::http::Server> server;
  std::thread serving;
  std::string addr;
  // A session the handler serves as it is, ended or not, when "held=1".
  std::shared_ptr<Live> held;
  Seen seen;

  explicit Harness(Timings t = {}, bool transcripts = true) {
    if (transcripts) store = *Store::NewStore(tmp.path());
    reg = Registry::NewRegistry(base::Context(),
                                {WithTranscripts(store), WithTimings(t), WithHooks(seen.hooks())});
    server = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::Request& r) { handle(w, r); });
    auto l = base::http::Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    addr = l->address();
    serving =
        std::thread([this, l = std::move(*l)]() mutable { (void)server->serve(std::move(l)); });
  }
  ~Harness() {
    server->close();
    serving.join();
    server.reset();
    reg.reset();
  }

  void handle(base::http::ResponseWriter& w, base::http::Request& r) {
    std::string sid = r.queryValue("sid");
    if (r.queryValue("held") == "1") {
      ServeLive(w, r, held, true);
      return;
    }
    if (!sid.empty() && r.queryValue("attach") == "1") {
      if (auto live = reg->Attach(sid, "ws")) {
        ServeLive(w, r, live, true);
        return;
      }
      std::optional<Record> rec = store ? store->Get(sid, "ws") : std::nullopt;
      ServeGone(w, r, sid, rec.value_or(Record{}));
      return;
    }
    std::string script = r.queryValue("script");
    auto e = reg->Ensure(
        [script]() -> base::Result<std::unique_ptr<PtySession>> {
          auto s = Start("/bin/sh", {"-c", script}, "", std::nullopt);
          if (!s) return base::fail(s.error());
          return std::unique_ptr<PtySession>(std::move(*s));
        },
        sid, "ws", "shell", "", "");
    if (!e) {
      base::http::error(w, e.error().message(), 503);
      return;
    }
    ServeLive(w, r, e->live, e->resumed);
  }

  std::shared_ptr<base::http::WebSocket> dial(const std::string& query) {
    auto ws = base::http::dial(within(10s), "ws://" + addr + "/term?" + query);
    if (!ws) ADD_FAILURE() << ws.error().message();
    return ws ? *ws : nullptr;
  }
  std::shared_ptr<base::http::WebSocket> start(const std::string& script, bool hello = true) {
    return dial(std::string(hello ? "hello=1&" : "") + "script=" + base::http::queryEscape(script));
  }
};

struct Hello {
  std::string sid;
  std::string cmd;
  bool resumed = false;
};

Hello readHello(base::http::WebSocket& ws) {
  auto m = ws.read(within(10s));
  if (!m) {
    ADD_FAILURE() << m.error().message();
    return {};
  }
  EXPECT_EQ(m->type, MessageType::text);
  auto v = base::json::parse(m->data);
  if (!v) {
    ADD_FAILURE() << m->data;
    return {};
  }
  EXPECT_EQ((*v)["type"], "hello");
  // Keys in their order.
  std::vector<std::string> keys;
  for (auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "sid", "cmd", "resumed"}));
  return {(*v)["sid"].get<std::string>(), (*v)["cmd"].get<std::string>(),
          (*v)["resumed"].get<bool>()};
}

// Binary output until `want` shows up; text messages fail the test.
std::string readOutputUntil(base::http::WebSocket& ws, std::string_view want) {
  std::string out;
  while (out.find(want) == std::string::npos) {
    auto m = ws.read(within(10s));
    if (!m) {
      ADD_FAILURE() << "no " << want << " in " << base::quote(out) << ": " << m.error().message();
      break;
    }
    EXPECT_EQ(m->type, MessageType::binary);
    out += m->data;
  }
  return out;
}

// Reads until the connection closes; returns the close the peer sent.
std::optional<base::http::CloseStatus> readUntilClosed(base::http::WebSocket& ws,
                                                       std::string* text = nullptr) {
  for (int i = 0; i < 1000000; ++i) {
    auto m = ws.read(within(20s));
    if (!m) return ws.closeStatus();
    if (text && m->type == MessageType::text) *text += m->data;
  }
  return std::nullopt;
}

TEST(Viewer, ShellTypedIntoOverWebSocket) {
  Harness h;
  auto ws = h.start("echo ready; exec sh");
  ASSERT_TRUE(ws);
  Hello hello = readHello(*ws);
  EXPECT_EQ(hello.sid.size(), 32u);
  EXPECT_EQ(hello.cmd, "shell");
  EXPECT_FALSE(hello.resumed);
  readOutputUntil(*ws, "ready");
  ASSERT_TRUE(ws->writeBinary(within(5s), "echo answer-$((6*7))\n"));
  readOutputUntil(*ws, "answer-42");
  auto rows = h.reg->List("ws");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].attached);
}

TEST(Viewer, ResizeRequestsAndJunkText) {
  Harness h;
  auto ws = h.start("exec sh");
  ASSERT_TRUE(ws);
  readHello(*ws);
  // Ignored: a zero size, words, numbers past 16 bits, fractions.
  for (const char* junk : {R"({"cols":0,"rows":40})", "hi", R"({"cols":70000,"rows":40})",
                           R"({"cols":1.5,"rows":40})", "[1,2]"}) {
    ASSERT_TRUE(ws->writeText(within(5s), junk));
  }
  ASSERT_TRUE(ws->writeBinary(within(5s), "stty size; echo mark-$((1+1))\n"));
  std::string before = readOutputUntil(*ws, "mark-2");
  EXPECT_THAT(before, HasSubstr("24 80"));
  ASSERT_TRUE(ws->writeText(within(5s), R"({"cols":120,"rows":40})"));
  ASSERT_TRUE(ws->writeBinary(within(5s), "stty size; echo mark-$((2+1))\n"));
  EXPECT_THAT(readOutputUntil(*ws, "mark-3"), HasSubstr("40 120"));
}

TEST(Viewer, BacklogFirstWithoutHelloAndReplacedViewer) {
  Harness h;
  auto first = h.start("echo backlog-line; exec cat");
  ASSERT_TRUE(first);
  Hello hello = readHello(*first);
  readOutputUntil(*first, "backlog-line");

  // Without hello the first message is the backlog.
  auto second = h.dial("attach=1&sid=" + hello.sid);
  ASSERT_TRUE(second);
  auto m = second->read(within(10s));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MessageType::binary);
  EXPECT_EQ(m->data, "backlog-line\r\n");

  auto closed = readUntilClosed(*first);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, "session attached elsewhere");

  // The second page is the viewer now and gets live output.
  ASSERT_TRUE(second->writeBinary(within(5s), "typed\n"));
  readOutputUntil(*second, "typed");

  // A resumed hello when asked for.
  auto third = h.dial("hello=1&attach=1&sid=" + hello.sid);
  ASSERT_TRUE(third);
  Hello again = readHello(*third);
  EXPECT_EQ(again.sid, hello.sid);
  EXPECT_TRUE(again.resumed);
}

TEST(Viewer, SlowViewerGetsEveryByteInOrder) {
  Timings t;
  // A short queue, so that the program outruns the page over and over.
  t.frameQueue = 8;
  Harness h(t, false);
  constexpr uint64_t kLast = 7600000;  // just over 64 MiB of output
  const uint64_t want = CountingOutput::sizeUpTo(kLast);
  ASSERT_GE(want, uint64_t{64} << 20);
  // The output starts once the page is attached: a program that outran the ring before that
  // would leave only its latest 256 KiB as the backlog.
  auto ws = h.start("stty -echo; echo ready; read go; seq 1 " + std::to_string(kLast), false);
  ASSERT_TRUE(ws);
  std::string ready = readOutputUntil(*ws, "ready\r\n");
  ASSERT_TRUE(ws->writeBinary(within(5s), "\n"));
  CountingOutput out(kLast);
  ASSERT_TRUE(out.feed(ready.substr(ready.find("ready\r\n") + 7))) << out.where();
  for (;;) {
    auto m = ws->read(within(60s));
    if (!m) break;
    ASSERT_EQ(m->type, MessageType::binary);
    ASSERT_TRUE(out.feed(m->data)) << out.where();
    // Slow but steady: at most 4 KiB each 200 us, whatever the size of the messages.
    std::this_thread::sleep_for(200us * (1 + m->data.size() / kReadChunk));
  }
  auto closed = ws->closeStatus();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "session ended");
  EXPECT_TRUE(out.complete()) << out.bytes() << " of " << want << " bytes";
  EXPECT_EQ(out.bytes(), want);
  EXPECT_GT(h.seen.pumpWaits(), 0);
  for (auto& [code, text] : h.seen.closes()) EXPECT_NE(code, 1008) << text;
}

TEST(Viewer, ViewerThatTakesNothingIsClosedAfterTheKeepAliveTime) {
  Timings t;
  t.keepAlivePeriod = 300ms;
  t.pongDeadline = 60s;
  Harness h(t, false);
  auto slow = h.start("exec yes");
  ASSERT_TRUE(slow);
  Hello hello = readHello(*slow);
  auto live = h.reg->Attach(hello.sid, "ws");
  ASSERT_TRUE(live);
  // Not reading: the socket buffers fill, then the frame queue; the pump waits, then gives up
  // on the page.
  ASSERT_TRUE(h.seen.pumpWaited(1));
  ASSERT_TRUE(h.seen.closing(1008, "viewer too slow"));
  EXPECT_FALSE(live->attached());
  // The program goes on without a viewer.
  auto bytesNow = [&] { return h.reg->List("ws").at(0).bytes; };
  int64_t atDrop = bytesNow();
  EXPECT_TRUE(eventually([&] { return bytesNow() > atDrop + int64_t{kRingBytes}; }));
  EXPECT_FALSE(live->exited());

  auto closed = readUntilClosed(*slow);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, "viewer too slow");

  auto next = h.dial("attach=1&sid=" + hello.sid);
  ASSERT_TRUE(next);
  auto m = next->read(within(10s));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MessageType::binary);
  EXPECT_EQ(m->data.size(), kRingBytes);
  EXPECT_THAT(m->data.substr(m->data.size() - 64), HasSubstr("y\r\ny\r\n"));
  EXPECT_TRUE(h.reg->Close(hello.sid, "ws"));
}

// Whatever ends the wait of a pump on a page that takes nothing, it ends at once, long before
// the keep-alive time would.
TEST(Viewer, WaitingPumpIsReleased) {
  for (const char* how : {"takeover", "close", "shutdown"}) {
    SCOPED_TRACE(how);
    Timings t;
    t.keepAlivePeriod = 600s;
    t.pongDeadline = 600s;
    Harness h(t, false);
    auto stuck = h.start("exec yes");
    ASSERT_TRUE(stuck);
    Hello hello = readHello(*stuck);
    auto live = h.reg->Attach(hello.sid, "ws");
    ASSERT_TRUE(live);
    ASSERT_TRUE(h.seen.pumpWaited(1));
    if (std::string_view(how) == "takeover") {
      auto next = h.dial("attach=1&sid=" + hello.sid);
      ASSERT_TRUE(next);
      // The backlog, then live output well past it.
      size_t got = 0;
      while (got < 4 * kRingBytes) {
        auto m = next->read(within(20s));
        ASSERT_TRUE(m) << m.error().message();
        got += m->data.size();
      }
      EXPECT_TRUE(h.seen.closing(1008, "session attached elsewhere", 0s));
      EXPECT_TRUE(h.reg->Close(hello.sid, "ws"));
    } else if (std::string_view(how) == "close") {
      EXPECT_TRUE(h.reg->Close(hello.sid, "ws"));
      EXPECT_TRUE(eventually([&] { return live->exited(); }));
    } else {
      h.reg->Shutdown();
      EXPECT_TRUE(live->exited());
    }
    stuck->closeNow();
  }
}

TEST(Viewer, SessionEndingClosesTheViewerThenGoneFrame) {
  Harness h;
  auto ws = h.start("read x; echo bye; exit 4");
  ASSERT_TRUE(ws);
  Hello hello = readHello(*ws);
  ASSERT_TRUE(ws->writeBinary(within(5s), "\n"));
  auto closed = readUntilClosed(*ws);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "session ended");

  ASSERT_TRUE(eventually([&] {
    auto rec = h.store->Get(hello.sid, "ws");
    return rec && rec->ended;
  }));
  auto again = h.dial("attach=1&sid=" + hello.sid);
  ASSERT_TRUE(again);
  std::string text;
  auto goneClose = readUntilClosed(*again, &text);
  ASSERT_TRUE(goneClose);
  EXPECT_EQ(goneClose->code, 1000);
  EXPECT_EQ(goneClose->reason, "session gone");
  auto v = base::json::parse(text);
  ASSERT_TRUE(v) << text;
  EXPECT_EQ((*v)["type"], "gone");
  EXPECT_EQ((*v)["sid"], hello.sid);
  EXPECT_EQ((*v)["cmd"], "shell");
  EXPECT_EQ((*v)["reason"], "exit");
  EXPECT_EQ((*v)["code"], 4);
  EXPECT_TRUE(v->contains("ended"));
  EXPECT_GT((*v)["bytes"].get<int>(), 0);
  EXPECT_EQ((*v)["preview"], "bye");
}

TEST(Viewer, GoneFrameForAnUnknownId) {
  Harness h;
  auto ws = h.dial("attach=1&sid=0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(ws);
  std::string text;
  auto closed = readUntilClosed(*ws, &text);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "session gone");
  EXPECT_EQ(text, R"({"type":"gone","sid":"0123456789abcdef0123456789abcdef"})");
}

TEST(Viewer, AttachingToAnEndedSession) {
  Harness h;
  auto e = h.reg->Ensure(
      []() -> base::Result<std::unique_ptr<PtySession>> {
        auto s = Start("/bin/sh", {"-c", "exit 0"}, "", std::nullopt);
        if (!s) return base::fail(s.error());
        return std::unique_ptr<PtySession>(std::move(*s));
      },
      "", "ws", "shell", "", "");
  ASSERT_TRUE(e);
  ASSERT_TRUE(eventually([&] { return e->live->exited(); }));
  h.held = e->live;
  auto ws = h.dial("held=1&hello=1");
  ASSERT_TRUE(ws);
  auto closed = readUntilClosed(*ws);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "session ended");
}

TEST(Viewer, OversizedMessageEndsTheConnection) {
  Harness h;
  auto ws = h.start("exec cat");
  ASSERT_TRUE(ws);
  Hello hello = readHello(*ws);
  (void)ws->writeBinary(within(10s), std::string(2 << 20, 'k'));
  // The runner answers 1009 and drops the connection with most of the message unread, so the
  // close frame may be lost to a reset: what counts is that the viewer is let go.
  (void)readUntilClosed(*ws);
  auto live = h.reg->Attach(hello.sid, "ws");
  ASSERT_TRUE(live);
  EXPECT_TRUE(eventually([&] { return !live->attached(); }));
  EXPECT_FALSE(live->exited());
}

TEST(Viewer, UnansweredPingClosesWithNoPong) {
  Timings t;
  t.keepAlivePeriod = 50ms;
  t.pongDeadline = 100ms;
  Harness h(t);
  auto ws = h.start("exec cat");
  ASSERT_TRUE(ws);
  Hello hello = readHello(*ws);
  auto live = h.reg->Attach(hello.sid, "ws");
  ASSERT_TRUE(live);
  // Pongs go out only while this side reads: the first ping goes unanswered. Reading again
  // within the runner's close time-out answers its close.
  ASSERT_TRUE(h.seen.closing(1001, "no pong"));
  auto closed = readUntilClosed(*ws);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1001);
  EXPECT_EQ(closed->reason, "no pong");
  EXPECT_TRUE(eventually([&] { return !live->attached(); }));
  EXPECT_FALSE(live->exited());
}

TEST(Viewer, ReadingViewerKeepsAnsweringPings) {
  Timings t;
  t.keepAlivePeriod = 20ms;
  t.pongDeadline = 2s;
  Harness h(t);
  auto ws = h.start("exec cat");
  ASSERT_TRUE(ws);
  Hello hello = readHello(*ws);
  // Pings are answered while this side reads, here for its echoes.
  for (int i = 0; h.seen.pongs() < 5; ++i) {
    ASSERT_LT(i, 100000);
    ASSERT_TRUE(ws->writeBinary(within(5s), "tick" + std::to_string(i) + "\n"));
    readOutputUntil(*ws, "tick" + std::to_string(i) + "\r\ntick");
  }
  EXPECT_TRUE(h.reg->Attach(hello.sid, "ws")->attached());
}

// An attached page that neither types nor gets output holds no thread of the runner's.
TEST(Viewer, IdleViewersHoldNoThread) {
  Harness h;
  std::vector<std::shared_ptr<base::http::WebSocket>> pages;
  auto attachOne = [&] {
    auto ws = h.start("exec cat");
    if (!ws) return;
    readHello(*ws);
    pages.push_back(ws);
  };
  for (int i = 0; i < 2; ++i) attachOne();
  ASSERT_EQ(pages.size(), 2u);
  // Whatever the first pages started that stays (I/O threads, the handler pool) is the base.
  const size_t base = threadsOfThisProcess();
  // The server's handler pool may grow while handshakes overlap, by at most one thread a core.
  const size_t pool = std::max<size_t>(std::thread::hardware_concurrency(), 2);
  const size_t bound = base + std::min<size_t>(pool, kLiveLimit / 4);
  while (pages.size() < kLiveLimit) attachOne();
  ASSERT_EQ(pages.size(), kLiveLimit);
  EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= bound; }))
      << threadsOfThisProcess() << " threads with " << pages.size() << " pages, " << base
      << " with 2";
  // Every page still types into its own program and sees the echo.
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string key = "key" + std::to_string(i);
    ASSERT_TRUE(pages[i]->writeBinary(within(5s), key + "\n"));
    readOutputUntil(*pages[i], key + "\r\n" + key);
  }
}

// Sessions whose pages have gone hold no thread either, and each still answers its next page.
TEST(Viewer, DetachedSessionsHoldNoThread) {
  Harness h;
  std::vector<std::shared_ptr<base::http::WebSocket>> pages;
  std::vector<std::string> sids;
  auto attachOne = [&] {
    auto ws = h.start("exec cat");
    if (!ws) return;
    sids.push_back(readHello(*ws).sid);
    pages.push_back(ws);
  };
  for (int i = 0; i < 2; ++i) attachOne();
  ASSERT_EQ(pages.size(), 2u);
  const size_t base = threadsOfThisProcess();
  // The server's handler pool may grow to one thread a core; a thread a session would pass
  // this bound by far more than the pool can.
  const size_t pool = std::max<size_t>(std::thread::hardware_concurrency(), 2);
  const size_t bound = base + std::min<size_t>(pool, kLiveLimit / 4);
  while (pages.size() < kLiveLimit) attachOne();
  ASSERT_EQ(pages.size(), kLiveLimit);
  EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= bound; }))
      << threadsOfThisProcess() << " threads with " << pages.size() << " pages, " << base
      << " with 2";
  for (auto& ws : pages) ws->closeNow();
  pages.clear();
  EXPECT_TRUE(eventually([&] {
    for (const std::string& sid : sids) {
      auto live = h.reg->Attach(sid, "ws");
      if (!live || live->attached()) return false;
    }
    return true;
  }));
  EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= bound; }))
      << threadsOfThisProcess() << " threads with every page gone, " << base << " with 2";
  EXPECT_EQ(h.reg->LiveCount(), kLiveLimit);
  for (const std::string& sid : {sids.front(), sids.back()}) {
    auto ws = h.dial("attach=1&sid=" + sid);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->writeBinary(within(5s), "back\n"));
    readOutputUntil(*ws, "back\r\nback");
  }
}

// A page that goes while output streams to it leaves the session running for the next one.
TEST(Viewer, ViewerClosingMidOutput) {
  Harness h;
  auto ws = h.start("yes flood | head -c 300000; exec sh");
  ASSERT_TRUE(ws);
  Hello hello = readHello(*ws);
  readOutputUntil(*ws, "flood\r\nflood");
  ws->closeNow();
  auto live = h.reg->Attach(hello.sid, "ws");
  ASSERT_TRUE(live);
  EXPECT_TRUE(eventually([&] { return !live->attached(); }));
  auto again = h.dial("sid=" + hello.sid + "&attach=1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->writeBinary(within(5s), "echo after-$((6*7))\n"));
  readOutputUntil(*again, "after-42");
  EXPECT_FALSE(live->exited());
}

// A queue holds back by bytes as well as by entries: one whole batch fills a short queue, and
// small chunks join into entries as before.
TEST(FrameQueue, CountsBytesAndEntries) {
  FrameQueue q(4);
  bool wantTaker = false;
  EXPECT_TRUE(q.offer(std::string(100, 'a'), wantTaker));
  EXPECT_EQ(q.whenRoom([] {}), FrameQueue::Room::free);
  EXPECT_TRUE(q.offer(std::string(kPumpBatch, 'b'), wantTaker));
  bool room = false;
  EXPECT_EQ(q.whenRoom([&] { room = true; }), FrameQueue::Room::full);
  EXPECT_FALSE(q.offer("c", wantTaker));
  auto taken = q.takeAll();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken,
            (std::vector<std::string>{std::string(100, 'a'), std::string(kPumpBatch, 'b')}));
  EXPECT_TRUE(room);
  for (int i = 0; i < 48; ++i) EXPECT_TRUE(q.offer(std::string(256, 'd'), wantTaker));
  EXPECT_EQ(q.whenRoom([] {}), FrameQueue::Room::free);
  taken = q.takeAll();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 3u);
  EXPECT_EQ(taken->front().size(), kReadChunk);
}

TEST(Messages, GoneShape) {
  Record rec;
  rec.cmd = "claude";
  rec.reason = "runner-lost";
  rec.code = 0;
  rec.ended = SysTime{} + std::chrono::seconds(1700000000);
  rec.bytes = 12;
  rec.cwd = "/w";
  rec.preview = "fix <it> & ship";
  auto v = base::json::parse(goneMessage("s", rec));
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "sid", "cmd", "reason", "code", "ended",
                                            "bytes", "cwd", "preview"}));
  EXPECT_THAT(goneMessage("s", rec), HasSubstr(R"(fix \u003cit\u003e \u0026 ship)"));
}

}  // namespace
}  // namespace runner::terminal
