#pragma once

// The wire form of a D-Bus message: a fixed start, the header fields, and the body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/dbus/message.h"
#include "base/error.h"

namespace base::dbus {

// No message is longer than this, nor any array in it longer than half of it.
inline constexpr size_t kMaxMessage = size_t(1) << 27;
inline constexpr size_t kFixedHeader = 16;

// The bytes of `m` with its serial, in little-endian order; its descriptors go beside them.
// Fails on a message the protocol refuses: a field it needs is missing or malformed.
Result<std::string> encode(const Message& m);

// How long the message is whose first kFixedHeader bytes these are.
Result<size_t> messageSize(std::string_view start);

// A message from exactly its bytes. The descriptors it announces (`unixFds`) are not in it: the
// caller attaches them.
struct Decoded {
  Message message;
  uint32_t unixFds = 0;
};
Result<Decoded> decode(std::string_view wire);

}  // namespace base::dbus
