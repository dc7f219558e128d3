#pragma once

// Wake-on-LAN: the magic packet that wakes a machine on the local network, and this machine's own
// hardware and broadcast address, which the node announces so that others can wake it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace runner::wake {

inline constexpr uint16_t kWolPort = 9;
inline constexpr size_t kMagicPacketSize = 102;

// This machine's network identity; each member left out of the JSON when empty.
struct Net {
  std::string MAC;    // six lower-case hexadecimal pairs joined by ":"
  std::string Bcast;  // IPv4 broadcast address of its network, dotted

  base::json::Value toJSON() const;
};

// Six pairs of hexadecimal digits in either case, each pair separated from the next by ":" or "-";
// nothing before or after.
base::Result<std::array<uint8_t, 6>> ParseMAC(std::string_view text);

// Six bytes 0xFF, then the hardware address sixteen times.
base::Result<std::string> MagicPacket(std::string_view mac);

// The address in dotted form when `text` is an IPv4 address (also in its IPv6-mapped form) in
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or 169.254.0.0/16; nothing otherwise, so a request
// can never aim the packet at a host outside the local network.
std::optional<std::string> privateBroadcastTarget(std::string_view text);

// Where Send delivers: the private broadcast address when usable, then 255.255.255.255.
std::vector<std::string> sendTargets(std::string_view bcast);

// Delivers one packet to one target address. The default sends a datagram to its UDP port 9.
using Transmit = std::function<base::Status(const std::string& target, std::string_view packet)>;

// One datagram over IPv4 with broadcast sending allowed, through a socket of its own.
base::Status sendUDP(const std::string& ipv4, uint16_t port, std::string_view packet);

// Sends the magic packet of `mac` to every target; succeeds when at least one took it.
// `transmit` replaces the delivery (tests point it at a loopback socket).
base::Status Send(std::string_view mac, std::string_view bcast, const Transmit& transmit = nullptr);

// One network interface as SelfNet weighs it.
struct Iface {
  struct Addr {
    std::array<uint8_t, 4> ip{};
    std::array<uint8_t, 4> mask{};
  };
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<uint8_t> hardware;
  std::vector<Addr> v4;
};

// The interfaces in the order the system lists them.
base::Result<std::vector<Iface>> listInterfaces();
// The first up, non-loopback interface with a 6-byte hardware address and an IPv4 address in a
// private range (link-local does not count); its first such address gives the broadcast.
Net pickSelfNet(const std::vector<Iface>& ifaces);
// pickSelfNet of this machine; empty members when nothing fits or the listing fails.
Net SelfNet();

// The body of POST /wake.
struct WolRequest {
  std::string MAC;
  std::string Bcast;
};
// Members "mac" and "bcast" (matched without regard to case), each text or null.
base::Result<WolRequest> decodeWolRequest(const base::json::Value& body);

// The answer of POST /wake: `body` on success, else the error code and message.
struct WakeReply {
  int status = 200;
  std::string error;
  std::string message;
  base::json::Value body;
};
// POST /wake once its body is read: `body` is the request reader's result.
WakeReply AnswerWake(const base::Result<base::json::Value>& body,
                     const Transmit& transmit = nullptr);

}  // namespace runner::wake
