// TLS on the client side (curl and the WebSocket dialer) against a loopback `openssl s_server`
// with a certificate made for the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/http/client.h"
#include "base/http/testutil.h"
#include "base/http/websocket.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
    dir_ = std::filesystem::path(::testing::TempDir()) / ("tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout {0}/key.pem -out {0}/cert.pem -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
        dir_.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto l = Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    port_ = l->port();
    l->close();
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::string accept = "127.0.0.1:" + std::to_string(port_);
      std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(),
             "-key", key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      testing::RawClient rc(port_);
      if (rc.ok()) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "openssl s_server did not start";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string ca() const { return (dir_ / "cert.pem").string(); }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(TlsServer, ClientTrustsAPinnedCaOnly) {
  ClientOptions pinned;
  pinned.caFile = ca();
  Client c(pinned);
  auto res = c.get(Context(), fmt::format("https://127.0.0.1:{}/", port_));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);

  Client system;
  auto refused = system.get(Context(), fmt::format("https://127.0.0.1:{}/", port_));
  EXPECT_FALSE(refused);
}

TEST_F(TlsServer, WssDialVerifiesTheServer) {
  DialOptions d;
  d.caFile = ca();
  d.connectTimeout = 5s;
  HandshakeResponse refused;
  // The TLS server answers with a plain page: TLS worked, the upgrade is refused.
  auto ws = dial(Context(), fmt::format("wss://127.0.0.1:{}/", port_), d, &refused);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is(kWebSocketHandshake)) << ws.error().message();
  EXPECT_EQ(refused.status, 200) << ws.error().message();

  DialOptions untrusted;
  untrusted.connectTimeout = 5s;
  auto bad = dial(Context(), fmt::format("wss://127.0.0.1:{}/", port_), untrusted, &refused);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("certificate"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace base::http
