#include "runner/internal/relay/relay.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/server.h"
#include "runner/internal/relay/relay_internal.h"
#include "runner/internal/relay/relay_testutil.h"
#include "tests/support/control/control.h"

namespace runner::relay {
namespace {

using namespace std::chrono_literals;
using testing::closedPortURL;
using testing::kDevice;
using testing::kToken;
using testsupport::ControlService;

constexpr const char* kCode = "pair-secret-1234";

// Runs the relay loop on a thread of its own with a log that the test reads.
class Node {
 public:
  explicit Node(Config cfg) : cfg_(std::move(cfg)) {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
    cfg_.Log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  ~Node() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      auto s = Run(ctx_, cfg_);
      std::lock_guard lk(mu_);
      result_ = s;
      done_ = true;
      cv_.notify_all();
    });
  }
  base::Status stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  void cancel() { cancel_(); }
  bool waitDone(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return done_; });
  }

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool waitLine(std::string_view text, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string log() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

  Config& cfg() { return cfg_; }

 private:
  Config cfg_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  base::Status result_;
  bool done_ = false;
};

// Records the delays instead of waiting them, and ends the loop after `n` of them.
struct DelayRecorder {
  std::mutex mu;
  std::vector<base::Duration> delays;
  size_t stopAfter = 7;
  std::function<void()> onStop;

  std::function<bool(const base::Context&, base::Duration)> hook() {
    return [this](const base::Context& ctx, base::Duration d) {
      std::function<void()> stop;
      {
        std::lock_guard lk(mu);
        delays.push_back(d);
        if (delays.size() >= stopAfter) stop = onStop;
      }
      if (stop) stop();
      return ctx.done();
    };
  }
  std::vector<base::Duration> taken() {
    std::lock_guard lk(mu);
    return delays;
  }
};

class RelayTest : public ::testing::Test, protected testing::RelayBench {
 protected:
  static void expectNoSecrets(const Node& node) {
    for (const auto& l : node.lines()) {
      EXPECT_EQ(l.find(kCode), std::string::npos) << l;
      EXPECT_EQ(l.find(kDevice.deviceToken), std::string::npos) << l;
      EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    }
  }
};

TEST_F(RelayTest, PairingWritesTheNodeFileAndThenPresentsIt) {
  control_.addPairCode(kCode, kDevice);
  Config cfg = config();
  cfg.PairCode = std::string("  ") + kCode + "\n";
  Node node(cfg);
  node.start();
  ASSERT_TRUE(control_.waitForSessions(1)) << node.log();
  ASSERT_TRUE(node.waitLine("node paired as dev-1")) << node.log();

  auto st = base::fs::stat(statePath_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, 0600u);
  EXPECT_EQ(base::fs::stat(dir_ + "/.vemora")->mode, 0700u);
  auto saved = loadCredentials(statePath_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ControlURL, control_.url());
  EXPECT_EQ(saved->HubID, "hub-1");
  EXPECT_EQ(saved->DeviceID, "dev-1");
  EXPECT_EQ(saved->DeviceToken, kDevice.deviceToken);

  auto hs = control_.handshakes();
  ASSERT_GE(hs.size(), 1u);
  EXPECT_EQ(hs[0].pairCode, kCode);
  EXPECT_EQ(hs[0].hubId, "");
  EXPECT_EQ(hs[0].authorization, "");
  EXPECT_FALSE(hs[0].hasOrigin);

  // A lost connection comes back with the issued credentials; the code is spent.
  ASSERT_TRUE(control_.waitForHellos(1));
  control_.dropNode();
  ASSERT_TRUE(control_.waitForSessions(2)) << node.log();
  ASSERT_TRUE(node.waitLine("node dev-1 connected")) << node.log();
  EXPECT_TRUE(node.waitLine("node relay disconnected: "));
  hs = control_.handshakes();
  ASSERT_GE(hs.size(), 2u);
  EXPECT_EQ(hs[1].pairCode, "");
  EXPECT_EQ(hs[1].hubId, "hub-1");
  EXPECT_EQ(hs[1].deviceId, "dev-1");
  EXPECT_EQ(hs[1].authorization, std::string("Node ") + kDevice.deviceToken);
  EXPECT_TRUE(node.stop());
  expectNoSecrets(node);
}

TEST_F(RelayTest, HelloCarriesNameSystemProvidersAndNet) {
  pairedFile();
  api_.setAgents(
      base::json::Value{{"codex", {{"ok", false}}}, {"claude", {{"version", "1"}, {"ok", true}}}});
  Node node(config());
  node.start();
  ASSERT_TRUE(control_.waitForHellos(1)) << node.log();
  auto hello = control_.hellos()[0];
  EXPECT_EQ(base::json::encode(hello),
            std::string(R"({"type":"hello","name":"test-node","os":")") + std::string(buildOS()) +
                R"(","arch":")" + std::string(buildArch()) +
                R"(","providers":{"claude":{"ok":true,"version":"1"},"codex":{"ok":false}},)"
                R"("net":{"mac":"aa:bb:cc:dd:ee:ff","bcast":"192.168.1.255"}})");
  auto seen = api_.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/companion/status?fresh=1");
  EXPECT_EQ(seen[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(RelayTest, HelloWithoutLocalProvidersOrNetCarriesEmptyObjects) {
  pairedFile();
  Config cfg = config();
  cfg.LocalURL = closedPortURL();
  cfg.SelfNet = nullptr;
  cfg.Name.clear();  // the host name stands in
  Node node(cfg);
  node.start();
  ASSERT_TRUE(control_.waitForHellos(1)) << node.log();
  auto hello = control_.hellos()[0];
  EXPECT_EQ(hello["providers"], base::json::Value::object());
  EXPECT_EQ(hello["net"], base::json::Value::object());
  EXPECT_FALSE(hello.value("name", "").empty());
}

TEST_F(RelayTest, ProvidersAreAnnouncedOnChangeAndAfterTheResendTime) {
  pairedFile();
  api_.setAgents(base::json::Value{{"claude", {{"ok", true}}}});
  Config cfg = config();
  cfg.Timing.providerCheck = 5ms;
  cfg.Timing.providerResend = std::chrono::hours(1);
  Node node(cfg);
  node.start();
  ASSERT_TRUE(control_.waitForHellos(1)) << node.log();
  // Unchanged providers are checked but not sent again.
  size_t before = api_.count("/companion/status");
  for (int i = 0; i < 2000 && api_.count("/companion/status") < before + 3; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(api_.count("/companion/status"), before + 3);
  EXPECT_EQ(control_.hellos().size(), 1u);

  api_.setAgents(base::json::Value{{"claude", {{"ok", false}}}});
  ASSERT_TRUE(control_.waitForHellos(2));
  EXPECT_EQ(control_.hellos()[1]["providers"]["claude"]["ok"], false);
  EXPECT_EQ(control_.hellos()[1]["net"]["mac"], "aa:bb:cc:dd:ee:ff");
}

TEST(ProviderAnnouncer, SendsOnChangeOrOnceTheResendTimeHasPassed) {
  auto t0 = base::Clock::now();
  providerAnnouncer a{"{}", t0, std::chrono::seconds(300)};
  EXPECT_FALSE(a.shouldSend("{}", t0 + 60s));
  EXPECT_FALSE(a.shouldSend("{}", t0 + 299s));
  EXPECT_TRUE(a.shouldSend("{}", t0 + 300s));
  EXPECT_FALSE(a.shouldSend("{}", t0 + 360s));
  EXPECT_TRUE(a.shouldSend(R"({"a":1})", t0 + 361s));
  EXPECT_EQ(a.last, R"({"a":1})");
  EXPECT_FALSE(a.shouldSend(R"({"a":1})", t0 + 420s));
}

TEST_F(RelayTest, RequestsAreAnsweredAsTheLocalAPIAnswers) {
  pairedFile();
  Node node(config());
  node.start();
  ASSERT_TRUE(control_.waitForSessions(1)) << node.log();

  auto health = control_.request("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"ok\":true}\n");
  EXPECT_EQ(health->headers.at("content-type"), "application/json");

  auto guarded = control_.request("get", "/workspaces?x=1", {{"authorization", "Bearer nope"}});
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 200);
  EXPECT_EQ(api_.last().headers.get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(api_.last().headers.has("Origin"));

  auto journal = control_.request("GET", "/%6Aournal/events");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->status, 403);

  // Many at once, answered by id.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      auto r = control_.request("POST", "/echo/" + std::to_string(i), {}, "b" + std::to_string(i));
      if (!r || r->status != 200) return;
      auto v = base::json::parse(r->body);
      if (v && (*v)["body"] == "b" + std::to_string(i)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 16);

  // A request without an id is ignored; the session goes on.
  ASSERT_TRUE(control_.sendRaw(R"({"type":"request","method":"GET","path":"/healthz"})"));
  ASSERT_TRUE(control_.sendRaw(R"({"type":"paired","hubId":"x"})"));
  ASSERT_TRUE(control_.sendRaw(R"({"type":"whatever","novel":[1,2]})"));
  auto after = control_.request("GET", "/healthz");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(control_.sessions(), 1u);
}

TEST_F(RelayTest, SocketsCarryBytesBothWays) {
  pairedFile();
  Node node(config());
  node.start();
  ASSERT_TRUE(control_.waitForSessions(1)) << node.log();

  auto sock = control_.openSocket("/workspaces/w1/term?cols=80");
  ASSERT_TRUE(sock);
  ASSERT_TRUE(api_.waitOpenSockets(1));
  ASSERT_TRUE(sock->send("ls -la\r"));
  auto echo = sock->next();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "echo:ls -la\r");
  EXPECT_FALSE(echo->binary);
  std::string bytes("\x1b[A\0\xff", 5);
  ASSERT_TRUE(sock->send(bytes, true));
  echo = sock->next();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "echo:" + bytes);
  EXPECT_TRUE(echo->binary);

  auto up = api_.upgrades();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].target, std::string("/workspaces/w1/term?cols=80&token=") + kToken);
  EXPECT_EQ(up[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(up[0].headers.has("Origin"));

  // The service's close is answered by the node's own, and the local side goes.
  ASSERT_TRUE(sock->close());
  EXPECT_TRUE(sock->waitClosed());
  EXPECT_TRUE(api_.waitOpenSockets(0));
  EXPECT_EQ(control_.socketCloses(sock->id()), 1u);
}

TEST_F(RelayTest, SocketEdgeCases) {
  pairedFile();
  Node node(config());
  node.start();
  ASSERT_TRUE(control_.waitForSessions(1)) << node.log();

  // Not a socket surface: closed at once, nothing dialled.
  auto health = control_.openSocket("/healthz");
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->waitClosed());
  EXPECT_TRUE(api_.upgrades().empty());

  // Data for an id that is not open is ignored.
  ASSERT_TRUE(control_.sendRaw(R"({"type":"socket_data","id":"nobody","body":"eA=="})"));
  ASSERT_TRUE(control_.sendRaw(R"({"type":"socket_close","id":"nobody"})"));

  // A second open with the same id replaces the first, which says goodbye once.
  auto first = control_.openSocket("/ws", "dup");
  ASSERT_TRUE(api_.waitOpenSockets(1));
  auto second = control_.openSocket("/ws?x=1", "dup");
  ASSERT_TRUE(control_.waitForSocketCloses("dup", 1));
  ASSERT_TRUE(api_.waitOpenSockets(1));
  ASSERT_TRUE(second->send("still here"));
  auto echo = second->next();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "echo:still here");
  EXPECT_EQ(control_.socketCloses("dup"), 1u);

  // Data that is not base64 closes the socket.
  ASSERT_TRUE(control_.sendRaw(R"({"type":"socket_data","id":"dup","body":"***"})"));
  EXPECT_TRUE(control_.waitForSocketCloses("dup", 2));
  EXPECT_TRUE(api_.waitOpenSockets(0));
  EXPECT_EQ(control_.socketCloses("nobody"), 0u);
}

TEST_F(RelayTest, ASocketWhoseLocalSideStallsIsGivenUp) {
  pairedFile();
  Node node(config());
  node.start();
  ASSERT_TRUE(control_.waitForSessions(1)) << node.log();
  auto sock = control_.openSocket("/stall/stream");
  ASSERT_TRUE(api_.waitOpenSockets(1));
  // Once the socket buffers are full the writer waits, the 512 frames of the queue fill up and
  // the node closes the socket instead of holding up the relay.
  std::string frame(16384, 'f');
  bool closed = false;
  for (int i = 0; i < 20000 && !closed; ++i) {
    ASSERT_TRUE(sock->send(frame, true));
    if (i % 64 == 0) closed = control_.socketCloses(sock->id()) > 0;
  }
  EXPECT_TRUE(sock->waitClosed());
  auto health = control_.request("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(RelayTest, ADroppedRelayClosesItsLocalSocketsAndReconnects) {
  pairedFile();
  Node node(config());
  node.start();
  ASSERT_TRUE(control_.waitForSessions(1)) << node.log();
  auto a = control_.openSocket("/workspaces/a/term");
  auto b = control_.openSocket("/workspaces/b/lsp");
  ASSERT_TRUE(api_.waitOpenSockets(2));
  control_.dropNode();
  EXPECT_TRUE(api_.waitOpenSockets(0));
  ASSERT_TRUE(control_.waitForSessions(2)) << node.log();
  EXPECT_TRUE(node.waitLine("node relay disconnected: ")) << node.log();
  auto again = control_.request("GET", "/healthz");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(RelayTest, SleepIsAnnouncedOnlyOverALiveSession) {
  EXPECT_FALSE(AnnounceSleeping());
  pairedFile();
  Node node(config());
  node.start();
  ASSERT_TRUE(control_.waitForHellos(1)) << node.log();
  EXPECT_TRUE(AnnounceSleeping());
  EXPECT_TRUE(control_.waitForSleeps(1));
  bool found = false;
  for (const auto& m : control_.received())
    found = found || base::json::encode(m) == R"({"type":"sleeping"})";
  EXPECT_TRUE(found);
  EXPECT_TRUE(node.stop());
  EXPECT_FALSE(AnnounceSleeping());
}

TEST_F(RelayTest, AnUnreadableMessageClosesWith1007AndTheNodeComesBack) {
  pairedFile();
  Node node(config());
  node.start();
  ASSERT_TRUE(control_.waitForSessions(1)) << node.log();
  ASSERT_TRUE(control_.sendRaw("{not json"));
  EXPECT_TRUE(control_.waitForCloseCode(1007));
  ASSERT_TRUE(control_.waitForSessions(2)) << node.log();
  EXPECT_TRUE(node.waitLine("node relay disconnected: failed to unmarshal JSON")) << node.log();
}

TEST_F(RelayTest, HandshakeFailuresAreLoggedAndRetried) {
  pairedFile();
  control_.firstMessageNext(R"({"type":"hello"})");
  control_.firstMessageNext("[1]");
  control_.refuseNext(500, "  broken today  ");
  Node node(config());
  node.start();
  EXPECT_TRUE(
      node.waitLine("node relay disconnected: unexpected node handshake \"hello\"; "
                    "reconnecting in 10ms"))
      << node.log();
  EXPECT_TRUE(
      node.waitLine("node relay disconnected: read node handshake: failed to unmarshal JSON"))
      << node.log();
  EXPECT_TRUE(
      node.waitLine("node relay disconnected: control plane rejected node (500): broken "
                    "today; reconnecting in 10ms"))
      << node.log();
  ASSERT_TRUE(control_.waitForSessions(3)) << node.log();
  EXPECT_TRUE(control_.waitForHellos(1));
}

TEST_F(RelayTest, APairedNodeRetriesEverySecondWhileTheServiceIsDown) {
  pairedFile(closedPortURL());
  DelayRecorder rec;
  Config cfg = config();
  cfg.ControlURL.clear();  // the saved plane
  cfg.Timing = LinkTiming{};
  cfg.Timing.wait = rec.hook();
  Node node(cfg);
  rec.onStop = [&] { node.cancel(); };
  node.start();
  ASSERT_TRUE(node.waitDone());
  EXPECT_TRUE(node.stop());
  EXPECT_EQ(rec.taken(), std::vector<base::Duration>(7, std::chrono::seconds(1)));
  auto lines = node.lines();
  ASSERT_GE(lines.size(), 7u);
  for (const auto& l : lines) {
    EXPECT_TRUE(l.starts_with("node relay disconnected: connect control plane: ")) << l;
    EXPECT_TRUE(l.ends_with("; reconnecting in 1s")) << l;
  }
}

TEST_F(RelayTest, APairingNodeBacksOffToThirtyTwoSeconds) {
  DelayRecorder rec;
  Config cfg = config(closedPortURL());
  cfg.PairCode = kCode;
  cfg.Timing = LinkTiming{};
  cfg.Timing.wait = rec.hook();
  Node node(cfg);
  rec.onStop = [&] { node.cancel(); };
  node.start();
  ASSERT_TRUE(node.waitDone());
  EXPECT_TRUE(node.stop());
  using std::chrono::seconds;
  EXPECT_EQ(rec.taken(),
            (std::vector<base::Duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                         seconds(16), seconds(32), seconds(32)}));
  std::vector<std::string> tails;
  for (const auto& l : node.lines()) tails.push_back(l.substr(l.rfind(' ') + 1));
  EXPECT_EQ(tails, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "32s"}));
  expectNoSecrets(node);
}

TEST_F(RelayTest, ARejectedNodeWaitsThirtySecondsAndKeepsItsFile) {
  pairedFile();
  std::string before = base::fs::readFile(statePath_).value_or("");
  control_.refuseAll(403, std::string(5000, 'x'));
  DelayRecorder rec;
  rec.stopAfter = 3;
  Config cfg = config();
  cfg.Timing = LinkTiming{};
  cfg.Timing.wait = rec.hook();
  Node node(cfg);
  rec.onStop = [&] { node.cancel(); };
  node.start();
  ASSERT_TRUE(node.waitDone());
  EXPECT_EQ(rec.taken(), std::vector<base::Duration>(3, std::chrono::seconds(30)));
  auto lines = node.lines();
  ASSERT_EQ(lines.size(), 3u);
  std::string want = "node relay: node credentials rejected by " + control_.url() +
                     " (403): " + std::string(4096, 'x') +
                     " — this pairing is not known there; re-pair from the browser (MOX → "
                     "Computer → Connect this computer) or pass --control with the plane that "
                     "issued it; retrying in 30s";
  EXPECT_EQ(lines[0], want);
  EXPECT_EQ(base::fs::readFile(statePath_).value_or(""), before);
  for (const auto& h : control_.handshakes()) {
    EXPECT_EQ(h.authorization, std::string("Node ") + kDevice.deviceToken);
  }
}

TEST_F(RelayTest, APairingCodeBesideCredentialsIsTriedOnce) {
  pairedFile();
  control_.refuseNext(401, "code unknown");
  Config cfg = config();
  cfg.PairCode = "stale-code";
  Node node(cfg);
  node.start();
  ASSERT_TRUE(control_.waitForSessions(1)) << node.log();
  auto hs = control_.handshakes();
  ASSERT_GE(hs.size(), 2u);
  EXPECT_EQ(hs[0].pairCode, "stale-code");
  EXPECT_EQ(hs[0].status, 401);
  EXPECT_EQ(hs[1].pairCode, "");
  EXPECT_EQ(hs[1].deviceId, "dev-1");
  EXPECT_TRUE(node.waitLine("node relay: node credentials rejected by"));
}

TEST_F(RelayTest, AnIncompletePairingAnswerLeavesNoFileAndKeepsTheCode) {
  control_.addPairCode(kCode, {"hub-1", "dev-1", ""});
  DelayRecorder rec;
  rec.stopAfter = 2;
  Config cfg = config();
  cfg.PairCode = kCode;
  cfg.Timing.wait = rec.hook();
  Node node(cfg);
  rec.onStop = [&] { node.cancel(); };
  node.start();
  ASSERT_TRUE(node.waitDone());
  EXPECT_TRUE(
      node.waitLine("node relay disconnected: control plane returned incomplete node credentials; "
                    "reconnecting in 10ms"))
      << node.log();
  EXPECT_FALSE(base::fs::stat(statePath_));
  auto hs = control_.handshakes();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[1].pairCode, kCode);  // the code was spent there, so the service refuses it
  EXPECT_EQ(hs[1].status, 403);
  expectNoSecrets(node);
}

TEST_F(RelayTest, ANodeFileThatCannotBeWrittenIsRetriedWithTheCode) {
  // A folder where the node file should be.
  ASSERT_TRUE(base::fs::makeDirAll(statePath_));
  control_.addPairCode(kCode, kDevice);
  DelayRecorder rec;
  rec.stopAfter = 2;
  Config cfg = config();
  cfg.PairCode = kCode;
  cfg.Timing.wait = rec.hook();
  Node node(cfg);
  rec.onStop = [&] { node.cancel(); };
  node.start();
  ASSERT_TRUE(node.waitDone());
  EXPECT_TRUE(node.waitLine("node relay disconnected: save node credentials: ")) << node.log();
  auto hs = control_.handshakes();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[1].pairCode, kCode);
  expectNoSecrets(node);
}

TEST_F(RelayTest, SetupFailuresEndRunAtOnce) {
  struct Case {
    std::string control;
    bool paired;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", false, "node is not paired: pass --pair once or restore the node state file"},
      {"http://vemora.app", true, "--control must use HTTPS outside localhost"},
      {"ftp://x", true, "--control must use HTTPS or WSS"},
  };
  for (const auto& c : cases) {
    (void)base::fs::removeAll(dir_ + "/.vemora");
    if (c.paired) pairedFile();
    Config cfg = config();
    cfg.ControlURL = c.control;
    auto s = relay::Run(base::Context::background(), cfg);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // Three of the four values are not a pairing.
  ASSERT_TRUE(saveCredentials(statePath_, {control_.url(), "hub-1", "dev-1", ""}));
  auto s = relay::Run(base::Context::background(), config());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "node is not paired: pass --pair once or restore the node state file");

  // No state path and no home folder to find the default in.
  Config cfg = config();
  cfg.StatePath.clear();
  cfg.Home.clear();
  s = relay::Run(base::Context::background(), cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "node state path: $HOME is not defined");
  EXPECT_TRUE(control_.handshakes().empty());
}

TEST_F(RelayTest, TheControlServiceMayLiveUnderAPath) {
  ControlService based("/plane");
  based.addDevice(kDevice);
  ASSERT_TRUE(saveCredentials(
      statePath_, {based.url() + "/", kDevice.hubId, kDevice.deviceId, kDevice.deviceToken}));
  Config cfg = config();
  cfg.ControlURL.clear();
  Node node(cfg);
  node.start();
  EXPECT_TRUE(based.waitForSessions(1)) << node.log();
  EXPECT_TRUE(node.stop());
}

TEST_F(RelayTest, EndingTheContextEndsRunWithoutError) {
  pairedFile();
  Node node(config());
  node.start();
  ASSERT_TRUE(control_.waitForSessions(1)) << node.log();
  auto sock = control_.openSocket("/ws");
  ASSERT_TRUE(api_.waitOpenSockets(1));
  EXPECT_TRUE(node.stop());
  EXPECT_TRUE(api_.waitOpenSockets(0));
}

}  // namespace
}  // namespace runner::relay
