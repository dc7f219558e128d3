#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/fd.h"
#include "base/fs.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "runner/internal/httpapi/seams_test.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/wake/keeper.h"
#include "runner/internal/wake/wol.h"

namespace runner::httpapi {

using runner::workspace::Manager;

namespace {

using base::http::Request;
using base::http::ResponseRecorder;

// A UDP socket on 127.0.0.1 that the packets of the test go to, whatever target Send names.
struct LoopbackSink {
  base::UniqueFd fd;
  uint16_t port = 0;
  LoopbackSink() {
    fd.reset(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    timeval tv{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::string receive() const {
    std::string buf(512, '\0');
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }
};

class WakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "wakesrv.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = *base::fs::realPath(tmpl);
    server_ = NewServer(std::make_shared<Manager>(Manager{dir_}), "tok", {}, nullptr);
    // Every packet goes to the test's own loopback socket; nothing reaches the network.
    HandlerSeams::setWolTransmit(*server_, [this](const std::string& target, std::string_view p) {
      targets_.push_back(target);
      if (target != "255.255.255.255" && fail_others_)
        return base::Status(base::fail(base::Error("refused")));
      return wake::sendUDP("127.0.0.1", sink_.port, p);
    });
  }
  void TearDown() override {
    server_.reset();
    (void)base::fs::removeAll(dir_);
  }
  ResponseRecorder call(void (WakeHttp::*h)(W&, R&), std::string method, std::string body) {
    Request r(std::move(method), "/x", {}, std::move(body));
    ResponseRecorder w;
    (HandlerSeams::wake(*server_).*h)(w, r);
    return w;
  }
  static base::json::Value json(const ResponseRecorder& w) {
    auto v = base::json::parse(w.body());
    return v ? *v : base::json::Value();
  }

  std::string dir_;
  std::unique_ptr<Server> server_;
  LoopbackSink sink_;
  std::vector<std::string> targets_;
  bool fail_others_ = false;
};

TEST_F(WakeServerTest, SendsTheMagicPacket) {
  fail_others_ = true;
  auto w = call(&WakeHttp::handleWake, "POST",
                R"({"mac": "AA:bb-cc:dd:ee:0f", "bcast": "192.168.1.255"})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(json(w), base::json::parse(R"({"sent": true})").value());
  EXPECT_EQ(targets_, (std::vector<std::string>{"192.168.1.255", "255.255.255.255"}));
  std::string packet = sink_.receive();
  ASSERT_EQ(packet.size(), wake::kMagicPacketSize);
  EXPECT_EQ(packet.substr(0, 6), std::string(6, '\xff'));
  EXPECT_EQ(packet.substr(6, 6), std::string("\xaa\xbb\xcc\xdd\xee\x0f"));
}

TEST_F(WakeServerTest, Refusals) {
  struct Case {
    std::string body, code, message;
  };
  std::vector<Case> cases = {
      {"not json", "bad_request", "invalid JSON body"},
      {R"({"mac": 5})", "bad_request", "invalid JSON body"},
      {R"({"mac": "aabbccddeeff"})", "wake_failed", "not a 6-octet MAC: \"aabbccddeeff\""},
      {R"({})", "wake_failed", "not a 6-octet MAC: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = call(&WakeHttp::handleWake, "POST", c.body);
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(json(w)["error"], c.code);
    EXPECT_EQ(json(w)["message"], c.message);
  }
  EXPECT_TRUE(targets_.empty());
}

TEST_F(WakeServerTest, AwakeWithoutKeeper) {
  for (auto h : {&WakeHttp::handleAwakeStatus, &WakeHttp::handleAwakeSet}) {
    auto w = call(h, "GET", "{}");
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(json(w)["error"], "awake_unavailable");
    EXPECT_EQ(json(w)["message"], "this runner was built without the stay-awake switch");
  }
}

TEST_F(WakeServerTest, AwakeStatusAndSet) {
  std::string path = base::fs::join(dir_, "state", "awake.json");
  wake::KeeperHooks hooks;
  hooks.setLid = nullptr;
  hooks.onAC = [] { return true; };
  auto keeper = wake::NewKeeper(path, hooks);
  keeper->Start();
  HandlerSeams::setStayAwake(*server_, keeper);

  auto w = call(&WakeHttp::handleAwakeStatus, "GET", "");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(json(w)["enabled"], false);
  EXPECT_EQ(json(w)["busy"], 0);

  w = call(&WakeHttp::handleAwakeSet, "PUT", R"({"lidGuard": true})");
  w = call(&WakeHttp::handleAwakeSet, "PUT", R"({"enabled": true})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(json(w)["enabled"], true);
  EXPECT_EQ(json(w)["holding"], true);
  EXPECT_EQ(json(w)["lidGuard"], false);  // a PUT replaces all three switches
  EXPECT_EQ(base::fs::readFile(path).value(),
            R"({"enabled":true,"onBatteryToo":false,"lidGuard":false})");

  for (std::string bad : {"not json", R"({"enabled": "yes"})", "[1]"}) {
    SCOPED_TRACE(bad);
    w = call(&WakeHttp::handleAwakeSet, "PUT", bad);
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(json(w)["error"], "bad_request");
    EXPECT_EQ(json(w)["message"], "invalid JSON body");
  }
  // Only unknown members, a misspelling say: no reset of every switch.
  w = call(&WakeHttp::handleAwakeSet, "PUT", R"({"enable": false, "lid_guard": 1})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(json(w)["error"], "bad_request");
  EXPECT_EQ(json(w)["message"],
            "the body names none of the settings here (enabled, onBatteryToo, lidGuard)");
  EXPECT_EQ(base::fs::readFile(path).value(),
            R"({"enabled":true,"onBatteryToo":false,"lidGuard":false})");
  EXPECT_EQ(keeper->Status().Enabled, true);
  keeper->Stop();
}

}  // namespace
}  // namespace runner::httpapi
