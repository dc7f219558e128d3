#include "runner/internal/wake/wol.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/hex.h"
#include "runner/internal/wake/decode.h"

namespace runner::wake {

namespace {

const RE2& macPattern() {
  static const RE2 re("^[0-9A-Fa-f]{2}([:-][0-9A-Fa-f]{2}){5}$");
  return re;
}
// Compiled when the package is loaded, not on the first request.
[[maybe_unused]] const RE2& macPatternAtLoad = macPattern();

std::optional<std::array<uint8_t, 4>> ipv4Of(std::string_view text) {
  std::string s(text);
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::array<uint8_t, 4> out{};
    std::memcpy(out.data(), &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::array<uint8_t, 4> out{};
    std::memcpy(out.data(), &a6.s6_addr[12], 4);
    return out;
  }
  return std::nullopt;
}

bool inPrivateRange(const std::array<uint8_t, 4>& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

bool inLinkLocal(const std::array<uint8_t, 4>& ip) { return ip[0] == 169 && ip[1] == 254; }

std::string dotted(const std::array<uint8_t, 4>& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

}  // namespace

base::json::Value Net::toJSON() const {
  base::json::Value v = base::json::Value::object();
  base::json::omitEmpty(v, "mac", MAC);
  base::json::omitEmpty(v, "bcast", Bcast);
  return v;
}

base::Result<std::array<uint8_t, 6>> ParseMAC(std::string_view text) {
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), macPattern())) {
    return base::fail(base::errorf("not a 6-octet MAC: {}", base::quote(text)));
  }
  std::array<uint8_t, 6> out{};
  size_t n = 0;
  int high = -1;
  for (char c : text) {
    if (c == ':' || c == '-') continue;
    if (high < 0) {
      high = base::hexDigitValue(c);
    } else {
      out[n++] = static_cast<uint8_t>(high << 4 | base::hexDigitValue(c));
      high = -1;
    }
  }
  return out;
}

base::Result<std::string> MagicPacket(std::string_view mac) {
  auto hw = ParseMAC(mac);
  if (!hw) return base::fail(hw.error());
  std::string packet(6, '\xFF');
  packet.reserve(kMagicPacketSize);
  for (int i = 0; i < 16; ++i) packet.append(reinterpret_cast<const char*>(hw->data()), hw->size());
  return packet;
}

std::optional<std::string> privateBroadcastTarget(std::string_view text) {
  auto ip = ipv4Of(text);
  if (!ip || !(inPrivateRange(*ip) || inLinkLocal(*ip))) return std::nullopt;
  return dotted(*ip);
}

std::vector<std::string> sendTargets(std::string_view bcast) {
  std::vector<std::string> targets;
  if (auto t = privateBroadcastTarget(bcast)) targets.push_back(std::move(*t));
  targets.emplace_back("255.255.255.255");
  return targets;
}

base::Status sendUDP(const std::string& ipv4, uint16_t port, std::string_view packet) {
  std::string where = fmt::format("{}:{}", ipv4, port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) {
    return base::fail(base::errorf("dial udp4 {}: not an IPv4 address", where));
  }
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return base::fail(base::sysError("dial udp4 " + where, errno));
  int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return base::fail(base::sysError("dial udp4 " + where, errno));
  }
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return base::fail(base::sysError("dial udp4 " + where, errno));
  }
  ssize_t n;
  do {
    n = ::send(sock.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail(base::sysError("write udp4 " + where, errno));
  if (static_cast<size_t>(n) != packet.size()) {
    return base::fail(base::errorf("write udp4 {}: short write", where));
  }
  return {};
}

base::Status Send(std::string_view mac, std::string_view bcast, const Transmit& transmit) {
  auto packet = MagicPacket(mac);
  if (!packet) return base::fail(packet.error());
  bool sent = false;
  base::Error last;
  for (const std::string& target : sendTargets(bcast)) {
    base::Status st = transmit ? transmit(target, *packet) : sendUDP(target, kWolPort, *packet);
    if (st) {
      sent = true;
    } else {
      last = st.error();
    }
  }
  if (sent) return {};
  return base::fail(base::wrapf(std::move(last), "magic packet not sent: {}"));
}

base::Result<std::vector<Iface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::fail(base::sysError("getifaddrs", errno));
  std::vector<Iface> out;
  auto find = [&](const char* name, unsigned flags) -> Iface& {
    for (Iface& i : out) {
      if (i.name == name) return i;
    }
    Iface& i = out.emplace_back();
    i.name = name;
    i.up = (flags & IFF_UP) != 0;
    i.loopback = (flags & IFF_LOOPBACK) != 0;
    return i;
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    Iface& i = find(a->ifa_name, a->ifa_flags);
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      i.hardware.assign(ll->sll_addr, ll->sll_addr + len);
    } else if (a->ifa_addr->sa_family == AF_INET && a->ifa_netmask != nullptr) {
      Iface::Addr addr;
      std::memcpy(addr.ip.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      std::memcpy(addr.mask.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr,
                  4);
      i.v4.push_back(addr);
    }
  }
  ::freeifaddrs(list);
  return out;
}

Net pickSelfNet(const std::vector<Iface>& ifaces) {
  for (const Iface& i : ifaces) {
    if (!i.up || i.loopback || i.hardware.size() != 6) continue;
    for (const Iface::Addr& a : i.v4) {
      if (!inPrivateRange(a.ip)) continue;
      std::array<uint8_t, 4> bcast{};
      for (size_t k = 0; k < 4; ++k) bcast[k] = static_cast<uint8_t>(a.ip[k] | ~a.mask[k]);
      const auto& h = i.hardware;
      return Net{fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", h[0], h[1], h[2], h[3],
                             h[4], h[5]),
                 dotted(bcast)};
    }
  }
  return {};
}

Net SelfNet() {
  auto ifaces = listInterfaces();
  if (!ifaces) return {};
  return pickSelfNet(*ifaces);
}

base::Result<WolRequest> decodeWolRequest(const base::json::Value& body) {
  auto matched = matchMembers(body, {"mac", "bcast"});
  if (!matched) return base::fail(matched.error());
  base::json::Reader r(*matched);
  WolRequest req;
  req.MAC = r.str("mac");
  req.Bcast = r.str("bcast");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return req;
}

WakeReply AnswerWake(const base::Result<base::json::Value>& body, const Transmit& transmit) {
  base::Result<WolRequest> req =
      body ? decodeWolRequest(*body) : base::Result<WolRequest>(base::fail(body.error()));
  if (!req) return WakeReply{400, "bad_request", "invalid JSON body", {}};
  if (base::Status st = Send(req->MAC, req->Bcast, transmit); !st) {
    return WakeReply{400, "wake_failed", st.error().message(), {}};
  }
  base::json::Value ok = base::json::Value::object();
  ok["sent"] = true;
  return WakeReply{200, "", "", ok};
}

}  // namespace runner::wake
