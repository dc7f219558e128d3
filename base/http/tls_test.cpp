// TLS on the client side (curl and the WebSocket dialer) against a loopback `openssl s_server`
// with a certificate made for the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/http/client.h"
#include "base/http/testutil.h"
#include "base/http/websocket.h"
#include "base/proc/process.h"
#include "tests/support/skip.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    VEMORA_NEED_TOOL(proc::lookPath("openssl"), "openssl");
    dir_ = std::filesystem::path(::testing::TempDir()) / ("tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    auto made =
        proc::run(Context(), {.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                       "-keyout", key, "-out", cert, "-days", "1", "-subj",
                                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                              .stderrMode = proc::Output::kCapture});
    ASSERT_TRUE(made.ok()) << made.stderrText;
    // Port 0: the server prints the address it bound ("ACCEPT 127.0.0.1:40123").
    auto started = proc::Process::start(
        Context(), {.argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key",
                             key, "-www"},
                    .stdoutMode = proc::Output::kLines,
                    .onStdout = [this](std::string_view line) {
                      std::lock_guard lk(mu_);
                      if (port_ != 0 || !line.starts_with("ACCEPT ")) return;
                      port_ = std::stoi(std::string(line.substr(line.rfind(':') + 1)));
                      bound_.open();
                    }});
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    ASSERT_TRUE(bound_.wait(10000)) << "openssl s_server did not report its address";
  }
  void TearDown() override {
    // The process is killed and waited for with its object.
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string ca() const { return (dir_ / "cert.pem").string(); }
  int port() {
    std::lock_guard lk(mu_);
    return port_;
  }

  std::filesystem::path dir_;
  std::mutex mu_;
  int port_ = 0;
  testing::Latch bound_;
  // Last, so that its output callback never outlives what it writes to.
  std::unique_ptr<proc::Process> server_;
};

TEST_F(TlsServer, ClientTrustsAPinnedCaOnly) {
  ClientOptions pinned;
  pinned.caFile = ca();
  Client c(pinned);
  auto res = c.get(Context(), fmt::format("https://127.0.0.1:{}/", port()));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);

  Client system;
  auto refused = system.get(Context(), fmt::format("https://127.0.0.1:{}/", port()));
  EXPECT_FALSE(refused);
}

TEST_F(TlsServer, WssDialVerifiesTheServer) {
  DialOptions d;
  d.caFile = ca();
  d.connectTimeout = 30s;
  HandshakeResponse refused;
  // The TLS server answers with a plain page: TLS worked, the upgrade is refused.
  auto ws = dial(Context(), fmt::format("wss://127.0.0.1:{}/", port()), d, &refused);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is(kWebSocketHandshake)) << ws.error().message();
  EXPECT_EQ(refused.status, 200) << ws.error().message();

  DialOptions untrusted;
  untrusted.connectTimeout = 30s;
  auto bad = dial(Context(), fmt::format("wss://127.0.0.1:{}/", port()), untrusted, &refused);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("certificate"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace base::http
