#include "runner/internal/wake/wol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/json.h"

namespace runner::wake {
namespace {

// A UDP socket bound by the test on 127.0.0.1; the only place packets of these tests go.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_GE(fd_.get(), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  uint16_t port() const { return port_; }

  // The next datagram, or nullopt after a bounded wait.
  std::optional<std::string> receive() {
    char buf[2048];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // True when nothing more is waiting.
  bool drained() {
    char buf[2048];
    return ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT) < 0;
  }

 private:
  base::UniqueFd fd_;
  uint16_t port_ = 0;
};

// Delivers every packet to the listener whatever the target, and records the targets.
struct LoopbackTransmit {
  explicit LoopbackTransmit(const LoopbackListener& l) : port(l.port()) {}
  uint16_t port;
  std::vector<std::string> failFor;
  std::mutex mu;
  std::vector<std::string> targets;

  Transmit fn() {
    return [this](const std::string& target, std::string_view packet) -> base::Status {
      {
        std::lock_guard lock(mu);
        targets.push_back(target);
      }
      for (const auto& f : failFor) {
        if (f == target)
          return base::fail(base::errorf("write udp4 {}:9: network is unreachable", target));
      }
      return sendUDP("127.0.0.1", port, packet);
    };
  }
};

std::string packetFor(std::array<uint8_t, 6> mac) {
  std::string want(6, '\xFF');
  for (int i = 0; i < 16; ++i) want.append(reinterpret_cast<const char*>(mac.data()), 6);
  return want;
}

TEST(ParseMACTest, Table) {
  const std::array<uint8_t, 6> mac{0x00, 0x1a, 0x2B, 0xc3, 0xD4, 0xff};
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"00:1a:2b:c3:d4:ff", true},
      {"00-1A-2B-C3-D4-FF", true},
      {"00:1a-2B:c3-D4:ff", true},
      {"00:1A:2b:C3:d4:Ff", true},
      {"001a2bc3d4ff", false},
      {"001a.2bc3.d4ff", false},
      {" 00:1a:2b:c3:d4:ff", false},
      {"00:1a:2b:c3:d4:ff ", false},
      {"00:1a:2b:c3:d4:ff\n", false},
      {"00:1a:2b:c3:d4", false},
      {"00:1a:2b:c3:d4:ff:00", false},
      {"00:1a:2b:c3:d4:fg", false},
      {"0:1a:2b:c3:d4:ff", false},
      {"00::1a:2b:c3:d4:ff", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto got = ParseMAC(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << base::quote(c.text);
    if (c.ok) {
      EXPECT_EQ(*got, mac) << c.text;
    } else {
      EXPECT_EQ(got.error().message(), "not a 6-octet MAC: " + base::quote(c.text));
    }
  }
}

TEST(ParseMACTest, ErrorQuotesWithEscapes) {
  auto got = ParseMAC("a\"b\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "not a 6-octet MAC: \"a\\\"b\\n\"");
}

TEST(MagicPacketTest, SixFFThenSixteenAddresses) {
  for (const char* mac : {"01:23:45:67:89:ab", "ff-ff-ff-ff-ff-ff", "00:00:00:00:00:00"}) {
    auto p = MagicPacket(mac);
    ASSERT_TRUE(p.has_value()) << mac;
    EXPECT_EQ(p->size(), kMagicPacketSize);
    EXPECT_EQ(*p, packetFor(*ParseMAC(mac)));
  }
  EXPECT_FALSE(MagicPacket("01:23:45:67:89").has_value());
}

TEST(PrivateBroadcastTargetTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"192.168.1.255", "192.168.1.255"},
      {"10.255.255.255", "10.255.255.255"},
      {"172.16.0.255", "172.16.0.255"},
      {"172.31.255.255", "172.31.255.255"},
      {"169.254.255.255", "169.254.255.255"},
      {"::ffff:192.168.0.255", "192.168.0.255"},
      {"::ffff:c0a8:1ff", "192.168.1.255"},
      {"172.32.0.255", std::nullopt},
      {"172.15.255.255", std::nullopt},
      {"8.8.8.255", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"fe80::1", std::nullopt},
      {"::1", std::nullopt},
      {"router.local", std::nullopt},
      {"", std::nullopt},
      {" 192.168.1.255", std::nullopt},
      {"192.168.1", std::nullopt},
      {"192.168.001.255", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(privateBroadcastTarget(c.text), c.want) << c.text;
  }
}

TEST(SendTargetsTest, PrivateBroadcastFirstThenLimited) {
  using V = std::vector<std::string>;
  EXPECT_EQ(sendTargets("192.168.1.255"), (V{"192.168.1.255", "255.255.255.255"}));
  for (const char* other : {"8.8.4.255", "nas.example", "ff02::1", ""}) {
    EXPECT_EQ(sendTargets(other), V{"255.255.255.255"}) << other;
  }
}

TEST(SendUDPTest, DeliversOneDatagramToLoopback) {
  LoopbackListener l;
  ASSERT_TRUE(sendUDP("127.0.0.1", l.port(), "hello"));
  EXPECT_EQ(l.receive(), "hello");
  auto bad = sendUDP("not-an-address", l.port(), "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("not-an-address"), std::string::npos);
}

TEST(SendTest, MagicPacketReachesEveryTarget) {
  LoopbackListener l;
  LoopbackTransmit t(l);
  ASSERT_TRUE(Send("00:11:22:aa:bb:cc", "192.168.1.255", t.fn()));
  EXPECT_EQ(t.targets, (std::vector<std::string>{"192.168.1.255", "255.255.255.255"}));
  std::string want = packetFor({0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc});
  EXPECT_EQ(l.receive(), want);
  EXPECT_EQ(l.receive(), want);
  EXPECT_TRUE(l.drained());
}

TEST(SendTest, OneTargetTakingThePacketIsEnough) {
  LoopbackListener l;
  LoopbackTransmit t(l);
  t.failFor = {"192.168.1.255"};
  ASSERT_TRUE(Send("00:11:22:aa:bb:cc", "192.168.1.255", t.fn()));
  EXPECT_EQ(l.receive(), packetFor({0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));
  EXPECT_TRUE(l.drained());
}

TEST(SendTest, NoTargetTakingThePacketFailsWithLastError) {
  LoopbackListener l;
  LoopbackTransmit t(l);
  t.failFor = {"10.0.0.255", "255.255.255.255"};
  auto st = Send("00:11:22:aa:bb:cc", "10.0.0.255", t.fn());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "magic packet not sent: write udp4 255.255.255.255:9: network is unreachable");
  EXPECT_EQ(t.targets.size(), 2u);
  EXPECT_TRUE(l.drained());
}

TEST(SendTest, MalformedMACSendsNothing) {
  LoopbackListener l;
  LoopbackTransmit t(l);
  auto st = Send("00:11:22:aa:bb", "192.168.1.255", t.fn());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "not a 6-octet MAC: \"00:11:22:aa:bb\"");
  EXPECT_TRUE(t.targets.empty());
}

TEST(AnswerWakeTest, Table) {
  struct Case {
    const char* name;
    std::optional<const char*> body;  // nullopt: the body did not decode
    std::vector<std::string> failFor;
    int status;
    std::string error;
    std::string message;
    int packets;
  };
  const Case cases[] = {
      {"undecodable body", std::nullopt, {}, 400, "bad_request", "invalid JSON body", 0},
      {"array body", "[]", {}, 400, "bad_request", "invalid JSON body", 0},
      {"text body", "\"00:11:22:33:44:55\"", {}, 400, "bad_request", "invalid JSON body", 0},
      {"mac as number", R"({"mac":5})", {}, 400, "bad_request", "invalid JSON body", 0},
      {"bcast as list",
       R"({"mac":"00:11:22:33:44:55","bcast":[]})",
       {},
       400,
       "bad_request",
       "invalid JSON body",
       0},
      {"missing mac", "{}", {}, 400, "wake_failed", "not a 6-octet MAC: \"\"", 0},
      {"null body", "null", {}, 400, "wake_failed", "not a 6-octet MAC: \"\"", 0},
      {"malformed mac",
       R"({"mac":"00:11:22:33:44"})",
       {},
       400,
       "wake_failed",
       "not a 6-octet MAC: \"00:11:22:33:44\"",
       0},
      {"valid", R"({"mac":"00:11:22:33:44:55","bcast":"192.168.7.255"})", {}, 200, "", "", 2},
      {"names without case",
       R"({"MAC":"00:11:22:33:44:55","Bcast":"10.1.255.255"})",
       {},
       200,
       "",
       "",
       2},
      {"public bcast", R"({"mac":"00:11:22:33:44:55","bcast":"1.2.3.255"})", {}, 200, "", "", 1},
      {"unknown member", R"({"mac":"00:11:22:33:44:55","port":7})", {}, 200, "", "", 1},
      {"one target fails",
       R"({"mac":"00:11:22:33:44:55","bcast":"192.168.7.255"})",
       {"192.168.7.255"},
       200,
       "",
       "",
       1},
      {"every target fails",
       R"({"mac":"00:11:22:33:44:55"})",
       {"255.255.255.255"},
       400,
       "wake_failed",
       "magic packet not sent: write udp4 255.255.255.255:9: network is unreachable",
       0},
  };
  for (const Case& c : cases) {
    LoopbackListener l;
    LoopbackTransmit t(l);
    t.failFor = c.failFor;
    base::Result<base::json::Value> body =
        c.body ? base::json::parse(*c.body)
               : base::Result<base::json::Value>(base::fail(base::Error("unexpected EOF")));
    WakeReply r = AnswerWake(body, t.fn());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(base::json::encode(r.body), R"({"sent":true})") << c.name;
    }
    for (int i = 0; i < c.packets; ++i) {
      EXPECT_EQ(l.receive(), packetFor({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})) << c.name;
    }
    EXPECT_TRUE(l.drained()) << c.name;
  }
}

Iface iface(std::string name, bool up, bool loopback, std::vector<uint8_t> hw,
            std::vector<Iface::Addr> v4) {
  Iface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.hardware = std::move(hw);
  i.v4 = std::move(v4);
  return i;
}

TEST(PickSelfNetTest, Table) {
  const std::vector<uint8_t> hw{0x02, 0xAB, 0x00, 0x10, 0xfe, 0x9c};
  const std::vector<uint8_t> zeroHw(6, 0);
  const Iface::Addr lo{{127, 0, 0, 1}, {255, 0, 0, 0}};
  const Iface::Addr pub{{203, 0, 113, 7}, {255, 255, 255, 0}};
  const Iface::Addr lan{{192, 168, 1, 20}, {255, 255, 255, 0}};
  const Iface::Addr wide{{10, 4, 9, 1}, {255, 255, 240, 0}};
  const Iface::Addr linkLocal{{169, 254, 3, 4}, {255, 255, 0, 0}};
  struct Case {
    const char* name;
    std::vector<Iface> ifaces;
    Net want;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"loopback and public only",
       {iface("lo", true, true, zeroHw, {lo}), iface("eth0", true, false, hw, {pub})},
       {}},
      {"private lan",
       {iface("lo", true, true, zeroHw, {lo}), iface("eth0", true, false, hw, {lan})},
       {"02:ab:00:10:fe:9c", "192.168.1.255"}},
      {"mask not on a byte boundary",
       {iface("eth0", true, false, hw, {wide})},
       {"02:ab:00:10:fe:9c", "10.4.15.255"}},
      {"public first, then private",
       {iface("eth0", true, false, hw, {pub, wide, lan})},
       {"02:ab:00:10:fe:9c", "10.4.15.255"}},
      {"down interface skipped",
       {iface("eth0", false, false, hw, {lan}),
        iface("wlan0", true, false, {1, 2, 3, 4, 5, 6}, {wide})},
       {"01:02:03:04:05:06", "10.4.15.255"}},
      {"link-local does not count", {iface("eth0", true, false, hw, {linkLocal})}, {}},
      {"no 6-byte hardware address",
       {iface("tun0", true, false, {}, {lan}),
        iface("ib0", true, false, std::vector<uint8_t>(20, 1), {lan})},
       {}},
      {"private loopback-flagged skipped", {iface("lo", true, true, hw, {lan})}, {}},
  };
  for (const Case& c : cases) {
    Net got = pickSelfNet(c.ifaces);
    EXPECT_EQ(got.MAC, c.want.MAC) << c.name;
    EXPECT_EQ(got.Bcast, c.want.Bcast) << c.name;
  }
}

TEST(SelfNetTest, ThisMachineGivesWellFormedOrEmptyTexts) {
  auto ifaces = listInterfaces();
  ASSERT_TRUE(ifaces.has_value());
  Net n = SelfNet();
  EXPECT_EQ(n.MAC.empty(), n.Bcast.empty());
  if (!n.MAC.empty()) {
    EXPECT_TRUE(ParseMAC(n.MAC).has_value()) << n.MAC;
    EXPECT_EQ(n.MAC.size(), 17u);
    EXPECT_EQ(privateBroadcastTarget(n.Bcast), n.Bcast);
  }
  bool sawLoopback = false;
  for (const Iface& i : *ifaces) sawLoopback = sawLoopback || i.loopback;
  EXPECT_TRUE(sawLoopback);
}

TEST(NetTest, JSONLeavesOutEmptyMembers) {
  EXPECT_EQ(base::json::encode(Net{}.toJSON()), "{}");
  EXPECT_EQ(base::json::encode(Net{"02:00:00:00:00:01", ""}.toJSON()),
            R"({"mac":"02:00:00:00:00:01"})");
  EXPECT_EQ(base::json::encode(Net{"02:00:00:00:00:01", "10.0.0.255"}.toJSON()),
            R"({"mac":"02:00:00:00:00:01","bcast":"10.0.0.255"})");
}

}  // namespace
}  // namespace runner::wake
