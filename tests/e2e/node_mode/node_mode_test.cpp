// Node mode's own steps: the flag set, the loopback rule and the wait for the local runner.

#include "runner/cmd/fh-runner/node_mode.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "runner/internal/relay/relay_testutil.h"

namespace fhrunner {
namespace {

using namespace std::chrono_literals;

// Captures what the flag set writes.
class Capture {
 public:
  Capture() : f_(::tmpfile()) {}
  ~Capture() { ::fclose(f_); }
  std::FILE* file() { return f_; }
  std::string text() {
    std::fflush(f_);
    std::string out;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

// The settings the entry hands the flags: a home folder and nothing else, until a test sets more.
class NodeFlagsTest : public ::testing::Test {
 protected:
  base::Environment env{{"HOME", "/home/tester"}};
};

TEST_F(NodeFlagsTest, DefaultsComeFromTheEnvironment) {
  Capture out;
  auto f = parseNodeFlags({}, env, out.file());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->control, "");
  EXPECT_EQ(f->pair, "");
  EXPECT_EQ(f->name, "");
  EXPECT_EQ(f->state, "/home/tester/.vemora/node.json");
  EXPECT_EQ(f->listen, "127.0.0.1:7681");

  env = env.with("VEMORA_CONTROL_URL", "https://plane.example");
  env = env.with("VEMORA_PAIR_CODE", "code-from-env");
  env = env.with("VEMORA_NODE_NAME", "desk");
  env = env.with("VEMORA_NODE_STATE", "/tmp/n.json");
  env = env.with("VEMORA_NODE_LISTEN", "localhost:9000");
  f = parseNodeFlags({}, env, out.file());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->control, "https://plane.example");
  EXPECT_EQ(f->pair, "code-from-env");
  EXPECT_EQ(f->name, "desk");
  EXPECT_EQ(f->state, "/tmp/n.json");
  EXPECT_EQ(f->listen, "localhost:9000");
  EXPECT_EQ(out.text(), "");
}

TEST_F(NodeFlagsTest, FlagsOverrideInEveryForm) {
  Capture out;
  env = env.with("VEMORA_NODE_NAME", "from-env");
  auto f = parseNodeFlags({"-control", "https://a.example", "--pair=c0de", "-name=", "--state",
                           "-odd-but-a-value", "-listen=[::1]:9000", "rest", "-name", "ignored"},
                          env, out.file());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->control, "https://a.example");
  EXPECT_EQ(f->pair, "c0de");
  EXPECT_EQ(f->name, "");
  EXPECT_EQ(f->state, "-odd-but-a-value");
  EXPECT_EQ(f->listen, "[::1]:9000");

  f = parseNodeFlags({"--", "-name", "x"}, env, out.file());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "from-env");
}

TEST_F(NodeFlagsTest, BadFlagsPrintTheUsageAndFail) {
  env = env.with("VEMORA_PAIR_CODE", "secret-pair-code");
  env = env.with("VEMORA_CONTROL_URL", "https://plane.example");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool echoed;  // the error line comes before the usage
  };
  std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus", true},
      {{"--bogus=1"}, "flag provided but not defined: -bogus", true},
      {{"-pair"}, "flag needs an argument: -pair", true},
      {{"---x"}, "bad flag syntax: ---x", true},
      {{"-=x"}, "bad flag syntax: -=x", true},
      {{"-h"}, "flag: help requested", false},
      {{"--help"}, "flag: help requested", false},
  };
  for (const auto& c : cases) {
    Capture out;
    auto f = parseNodeFlags(c.args, env, out.file());
    ASSERT_FALSE(f) << c.err;
    EXPECT_EQ(f.error().message(), c.err);
    std::string text = out.text();
    std::string usage =
        "Usage of fh-node:\n"
        "  -control string\n"
        "    \tVemora control-plane URL (default: the plane this node was paired with, else "
        "https://vemora.app) (default \"https://plane.example\")\n"
        "  -listen string\n"
        "    \tloopback runner address (default \"127.0.0.1:7681\")\n"
        "  -name string\n"
        "    \tdevice name shown in Vemora\n"
        "  -pair string\n"
        "    \tone-time pairing code\n"
        "  -state string\n"
        "    \tpersistent node credential file (default \"/home/tester/.vemora/node.json\")\n";
    EXPECT_EQ(text, c.echoed ? c.err + "\n" + usage : usage);
    EXPECT_EQ(text.find("secret-pair-code"), std::string::npos);
  }
}

TEST(RequireLoopback, AcceptsOnlyLoopbackHosts) {
  for (const char* ok :
       {"localhost:9000", "LocalHost:9000", "127.0.0.1:7681", "127.0.0.2:9000", "127.255.255.254:1",
        "[::1]:9000", "[::ffff:127.0.0.1]:9000", "localhost:abc", "127.0.0.1:"}) {
    EXPECT_TRUE(requireLoopback(ok)) << ok;
  }
  const std::string loopback =
      "--listen must use a loopback address; remote access goes through the outbound relay";
  struct Case {
    std::string addr, err;
  };
  std::vector<Case> cases = {
      {"0.0.0.0:7681", loopback},
      {":7681", loopback},
      {"192.168.1.5:7681", loopback},
      {"[::]:7681", loopback},
      {"[::1%lo]:7681", loopback},
      {"127.000.0.1:7681", loopback},
      {"localhost.evil.example:7681", loopback},
      {"127.0.0.1", "--listen must be host:port: address 127.0.0.1: missing port in address"},
      {"", "--listen must be host:port: missing port in address"},
      {"::1:7681", "--listen must be host:port: address ::1:7681: too many colons in address"},
      {"[::1]", "--listen must be host:port: address [::1]: missing port in address"},
      {"[::1", "--listen must be host:port: address [::1: missing ']' in address"},
      {"[::1]x:1", "--listen must be host:port: address [::1]x:1: missing port in address"},
      {"a]:1", "--listen must be host:port: address a]:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto s = requireLoopback(c.addr);
    ASSERT_FALSE(s) << c.addr;
    EXPECT_EQ(s.error().message(), c.err);
  }
}

class HealthServer {
 public:
  explicit HealthServer(std::function<int()> status) : status_(std::move(status)) {
    auto l = base::http::Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    port_ = l->port();
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::Request& r) {
          ++hits_;
          if (r.path() != "/healthz") {
            w.writeHeader(404);
            return;
          }
          w.writeHeader(status_());
        });
    loop_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  }
  ~HealthServer() {
    server_->close();
    loop_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int hits() const { return hits_; }

 private:
  std::function<int()> status_;
  std::atomic<int> hits_{0};
  int port_ = 0;
  std::unique_ptr<base::http::Server> server_;
  std::thread loop_;
};

TEST(WaitForLocalRunner, EndsAtTheFirst200) {
  std::atomic<int> calls{0};
  HealthServer s([&] { return ++calls < 3 ? 503 : 200; });
  EXPECT_TRUE(waitForLocalRunner(base::Context::background(), s.url()));
  EXPECT_EQ(calls.load(), 3);
}

TEST(WaitForLocalRunner, GivesUpWithTheBaseURL) {
  HealthServer s([] { return 500; });
  auto st = waitForLocalRunner(base::Context::background(), s.url(), 350ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local runner did not start at " + s.url());
  EXPECT_GE(s.hits(), 2);

  // Nothing listening, and a base that is no URL at all, are failed attempts too.
  std::string url = runner::relay::testing::closedPortURL();
  st = waitForLocalRunner(base::Context::background(), url, 250ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local runner did not start at " + url);
  st = waitForLocalRunner(base::Context::background(), "::not a url", 150ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local runner did not start at ::not a url");
}

TEST(WaitForLocalRunner, EndsWithTheContext) {
  HealthServer s([] { return 503; });
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread stopper([&, cancel = cancel] {
    while (s.hits() < 2) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto st = waitForLocalRunner(ctx, s.url());
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(base::kCanceled));
}

}  // namespace
}  // namespace fhrunner
