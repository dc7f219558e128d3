// Starts the built runner in node mode on loopback port 0, with a private HOME and the control
// service's stand-in, and speaks to its local API through the relay.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/proc/process.h"
#include "tests/support/control/control.h"
#include "tests/support/e2e/e2e.h"
#include "tests/support/e2e/logged_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ControlService;
using testsupport::NodeIdentity;

constexpr const char* kCode = "e2e-pair-code-5150";
const NodeIdentity kDevice{"hub-e2e", "dev-e2e", "e2e-device-token-0451"};

// fh-runner in node mode: the first argument "node" comes before the flags. VEMORA_E2E_NODE
// names another build of it.
std::vector<std::string> nodeArgv(std::vector<std::string> flags) {
  const char* bin = ::getenv("VEMORA_E2E_NODE");
  std::vector<std::string> argv = {bin != nullptr && *bin != '\0' ? bin : NODE_MODE_BIN, "node"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

std::string tempDir() { return testsupport::tempDir("node-e2e"); }

// One node-mode runner with a private HOME; killed with its group when destroyed.
class NodeRunner : public testsupport::LoggedProcess {
 public:
  NodeRunner(std::string dir, std::vector<std::string> flags,
             std::map<std::string, std::string> env = {})
      : LoggedProcess(nodeArgv(std::move(flags)), environment(dir, std::move(env))),
        dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

 private:
  static std::map<std::string, std::string> environment(const std::string& dir,
                                                        std::map<std::string, std::string> env) {
    EXPECT_TRUE(base::fs::makeDirAll(dir + "/home"));
    EXPECT_TRUE(base::fs::makeDirAll(dir + "/ws/proj"));
    std::map<std::string, std::string> all = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", dir + "/home"},
        {"SHELL", "/bin/sh"},
        {"WORKSPACES_DIR", dir + "/ws"},
        {"RUNNER_PID_FILE", dir + "/runner.pid"},
    };
    for (auto& [k, v] : env) all[k] = std::move(v);
    return all;
  }

  std::string dir_;
};

std::string listenAddr(int port) { return "127.0.0.1:" + std::to_string(port); }

void expectNoSecrets(const std::string& log) {
  EXPECT_EQ(log.find(kCode), std::string::npos) << log;
  EXPECT_EQ(log.find(kDevice.deviceToken), std::string::npos) << log;
  // No runner token (64 hex digits) either.
  EXPECT_FALSE(RE2::PartialMatch(log, "[0-9a-f]{64}")) << log;
}

TEST(NodeModeE2E, ListenMustBeALoopbackHostAndPort) {
  std::string dir = tempDir();
  const std::string loopback =
      "--listen must use a loopback address; remote access goes through the outbound relay";
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:7681"}, {}, loopback},
      {{"-listen=192.168.1.5:7681"}, {}, loopback},
      {{"--listen", ":7681"}, {}, loopback},
      {{}, {{"VEMORA_NODE_LISTEN", "0.0.0.0:7681"}}, loopback},
      {{"--listen", "127.0.0.1"},
       {},
       "--listen must be host:port: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    NodeRunner r(dir, c.flags, c.env);
    const auto& out = r.proc().wait();
    EXPECT_EQ(out.exitCode(), 1) << r.log();
    EXPECT_TRUE(r.waitLine("level=ERROR msg=fatal service=runner err=\"" + c.err + "\"", 1s))
        << r.log();
    EXPECT_FALSE(base::fs::lstat(dir + "/runner.pid")) << "the local server started";
  }
  (void)base::fs::removeAll(dir);
}

TEST(NodeModeE2E, BadFlagsEndWithTheUsage) {
  std::string dir = tempDir();
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-name", "x", "-pair"}, "flag needs an argument: -pair"},
      {{"--help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    NodeRunner r(dir, c.flags, {{"VEMORA_PAIR_CODE", kCode}});
    const auto& out = r.proc().wait();
    EXPECT_EQ(out.exitCode(), 1);
    EXPECT_TRUE(r.waitLine("Usage of fh-node:", 1s)) << r.log();
    EXPECT_TRUE(r.waitLine("err=\"" + c.err + "\"", 1s)) << r.log();
    expectNoSecrets(r.log());
  }
  (void)base::fs::removeAll(dir);
}

TEST(NodeModeE2E, WithoutPairingOrCodeTheRelayCannotStart) {
  std::string dir = tempDir();
  ControlService control;
  NodeRunner r(dir, {"--listen", "127.0.0.1:0", "--control", control.url()});
  const auto& out = r.proc().wait();
  EXPECT_EQ(out.exitCode(), 1);
  EXPECT_TRUE(
      r.waitLine("err=\"node is not paired: pass --pair once or restore the node state file\"", 1s))
      << r.log();
  EXPECT_TRUE(control.handshakes().empty());
  (void)base::fs::removeAll(dir);
}

TEST(NodeModeE2E, APortThatIsNoNumberEndsTheLocalRunner) {
  std::string dir = tempDir();
  NodeRunner r(dir, {"--listen", "localhost:abc"}, {{"VEMORA_PAIR_CODE", kCode}});
  const auto& out = r.proc().wait();
  EXPECT_EQ(out.exitCode(), 1);
  EXPECT_TRUE(r.waitLine("msg=fatal service=runner err=\"local runner died: listen tcp", 1s))
      << r.log();
  (void)base::fs::removeAll(dir);
}

class NodeModeSession : public ::testing::Test {
 protected:
  // `host` is the host part of the listen address, written as the flag takes it; the port is 0
  // and the one bound is read from the runner's log.
  void start(std::map<std::string, std::string> env = {}, std::string host = "127.0.0.1") {
    dir_ = tempDir();
    control_.addPairCode(kCode, kDevice);
    env["VEMORA_PAIR_CODE"] = kCode;
    env.try_emplace("TERMINAL_TOKEN", std::string(testsupport::kUnset));
    env["VEMORA_CONTROL_URL"] = control_.url();
    runner_ =
        std::make_unique<NodeRunner>(dir_, std::vector<std::string>{"--listen", host + ":0"}, env);
    port_ = runner_->waitBoundPort();
    ASSERT_NE(port_, 0) << runner_->log();
    listen_ = host + ":" + std::to_string(port_);
    ASSERT_TRUE(control_.waitForHellos(1)) << runner_->log();
  }
  void TearDown() override {
    runner_.reset();
    if (!dir_.empty()) (void)base::fs::removeAll(dir_);
  }
  base::http::ClientResponse direct(std::string_view path) {
    base::http::ClientRequest req;
    req.url = "http://" + listen_ + std::string(path);
    auto r = client_.send(base::Context::background(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : base::http::ClientResponse{};
  }

  std::string dir_;
  int port_ = 0;
  std::string listen_;
  ControlService control_;
  std::unique_ptr<NodeRunner> runner_;
  base::http::Client client_;
};

TEST_F(NodeModeSession, PairsServesThroughTheRelayAndStopsInOrder) {
  start();
  std::string nodeFile = dir_ + "/home/.vemora/node.json";
  auto st = base::fs::stat(nodeFile);
  ASSERT_TRUE(st) << runner_->log();
  EXPECT_EQ(st->mode, 0600u);
  auto saved = base::json::readFile(nodeFile);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["deviceId"], "dev-e2e");
  EXPECT_EQ((*saved)["controlUrl"], control_.url());

  EXPECT_TRUE(runner_->waitLine("msg=\"node mode; name=\\\"\\\" control=" + control_.url() +
                                " local=http://" + listenAddr(port_) + "\""))
      << runner_->log();
  EXPECT_TRUE(runner_->waitLine("msg=\"node paired as dev-e2e\"")) << runner_->log();
  auto hs = control_.handshakes();
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs[0].pairCode, kCode);
  auto hello = control_.hellos()[0];
  EXPECT_FALSE(hello.value("name", "").empty());  // the host name
  EXPECT_TRUE(hello["providers"].is_object());
  EXPECT_TRUE(hello["net"].is_object());

  // The health route needs no token; a guarded one admits the relay's minted token, and
  // answers both as the local API does when asked directly.
  auto health = control_.request("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto hv = base::json::parse(health->body);
  ASSERT_TRUE(hv && hv->is_object()) << health->body;
  EXPECT_EQ((*hv)["ok"], true);
  EXPECT_EQ((*hv)["pid"], runner_->proc().pid());

  auto listed = control_.request("GET", "/workspaces");
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->status, 401) << listed->body;
  EXPECT_NE(listed->status, 403) << listed->body;
  EXPECT_EQ(direct("/workspaces").status, 401);

  // An unreadable body is refused by the node itself.
  std::string id = control_.nextId();
  ASSERT_TRUE(control_.sendEnvelope({{"type", "request"},
                                     {"id", id},
                                     {"method", "POST"},
                                     {"path", "/workspaces"},
                                     {"body", "%%"}}));
  auto bad = control_.waitResponse(id);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 413);
  EXPECT_EQ(bad->body, "invalid or oversized request body");

  // A request past the size rule does not fit the relay's message limit: the node ends that
  // connection and comes back.
  auto big = control_.request("POST", "/workspaces", {}, std::string(9u << 20, 'x'), 3s);
  EXPECT_FALSE(big);
  ASSERT_TRUE(control_.waitForSessions(2)) << runner_->log();
  EXPECT_TRUE(
      runner_->waitLine("msg=\"node relay disconnected: websocket: message too big; "
                        "reconnecting in 1s\""))
      << runner_->log();
  hs = control_.handshakes();
  EXPECT_EQ(hs.back().pairCode, "");
  EXPECT_EQ(hs.back().authorization, std::string("Node ") + kDevice.deviceToken);

  // An interrupt ends node mode with status 0, after the local server's orderly stop.
  ASSERT_TRUE(base::fs::lstat(dir_ + "/runner.pid"));
  ASSERT_TRUE(runner_->proc().signal(SIGTERM));
  const auto& out = runner_->proc().wait();
  EXPECT_EQ(out.exitCode(), 0) << runner_->log();
  EXPECT_FALSE(base::fs::lstat(dir_ + "/runner.pid")) << "pid file left behind";
  expectNoSecrets(runner_->log());
}

TEST_F(NodeModeSession, AGuardedRouteAnswersAsItDoesLocally) {
  const std::string token = "given-token-for-the-e2e-run";
  start({{"TERMINAL_TOKEN", token}});
  base::http::ClientRequest req;
  req.url = "http://" + listenAddr(port_) + "/workspaces";
  req.headers.set("Authorization", "Bearer " + token);
  auto local = client_.send(base::Context::background(), req);
  ASSERT_TRUE(local);
  auto relayed = control_.request("GET", "/workspaces");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->status, local->status);
  EXPECT_EQ(relayed->body, local->body);
  EXPECT_EQ(relayed->headers["content-type"], local->headers.get("Content-Type"));
  EXPECT_EQ(runner_->log().find(token), std::string::npos);
}

TEST_F(NodeModeSession, ADroppedRelayComesBackAfterOneSecond) {
  start();
  control_.dropNode();
  ASSERT_TRUE(control_.waitForSessions(2)) << runner_->log();
  EXPECT_TRUE(runner_->waitLine("msg=\"node relay disconnected: ")) << runner_->log();
  EXPECT_TRUE(runner_->waitLine("reconnecting in 1s\"")) << runner_->log();
  EXPECT_TRUE(runner_->waitLine("msg=\"node dev-e2e connected\"")) << runner_->log();
  auto again = control_.request("GET", "/healthz");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(NodeModeSession, TheJournalStaysLocalByDefault) {
  start();
  for (const char* path :
       {"/journal/events", "/%6Aournal/events", "/workspaces/../journal/stats"}) {
    auto r = control_.request("GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 403) << path;
    auto v = base::json::parse(r->body);
    ASSERT_TRUE(v) << r->body;
    EXPECT_EQ((*v)["error"], "journal_private");
  }
}

TEST_F(NodeModeSession, TheJournalIsForwardedWhenShared) {
  start({{"VEMORA_JOURNAL_SHARED", "1"}});
  auto r = control_.request("GET", "/journal/events");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 403);
  auto v = base::json::parse(r->body);
  if (v && v->is_object()) {
    EXPECT_NE(v->value("error", ""), "journal_private");
  }
}

TEST_F(NodeModeSession, ATerminalSocketCarriesBytesBothWays) {
  start();
  auto sock = control_.openSocket("/workspaces/proj/term?cmd=shell");
  ASSERT_TRUE(sock);
  ASSERT_TRUE(sock->send("echo relay-$((40+2))\r", true));
  std::string seen;
  for (int i = 0; i < 200 && seen.find("relay-42") == std::string::npos; ++i) {
    auto f = sock->next(100ms);
    if (f && f->binary) seen += f->data;
    if (control_.socketCloses(sock->id()) > 0) break;
  }
  EXPECT_NE(seen.find("relay-42"), std::string::npos) << seen << "\n" << runner_->log();
  ASSERT_TRUE(sock->close());
  EXPECT_TRUE(sock->waitClosed());
}

TEST_F(NodeModeSession, ANonSocketPathIsClosedAtOnce) {
  start();
  auto sock = control_.openSocket("/healthz");
  ASSERT_TRUE(sock);
  EXPECT_TRUE(sock->waitClosed());
}

// Every listen form node mode takes keeps serving what the relay forwards, and the local API
// still refuses a foreign Host under it.
class NodeModeListenForm : public NodeModeSession,
                           public ::testing::WithParamInterface<std::string> {};

TEST_P(NodeModeListenForm, RelayedRequestsAndSocketsPass) {
  start({}, GetParam());
  auto health = control_.request("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  auto listed = control_.request("GET", "/workspaces");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;

  auto sock = control_.openSocket("/workspaces/proj/term?cmd=shell");
  ASSERT_TRUE(sock);
  ASSERT_TRUE(sock->send("echo form-$((40+2))\r", true));
  std::string seen;
  for (int i = 0; i < 200 && seen.find("form-42") == std::string::npos; ++i) {
    auto f = sock->next(100ms);
    if (f && f->binary) seen += f->data;
    if (control_.socketCloses(sock->id()) > 0) break;
  }
  EXPECT_NE(seen.find("form-42"), std::string::npos) << seen << "\n" << runner_->log();
  ASSERT_TRUE(sock->close());

  EXPECT_EQ(direct("/healthz").status, 200);
  base::http::ClientRequest req;
  req.url = "http://" + listen_ + "/healthz";
  req.headers.set("Host", "rebound.example");
  auto foreign = client_.send(base::Context::background(), req);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403) << foreign->body;
}

INSTANTIATE_TEST_SUITE_P(Forms, NodeModeListenForm,
                         ::testing::Values("127.0.0.1", "LocalHost", "[::ffff:127.0.0.1]"));

}  // namespace
