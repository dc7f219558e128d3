#pragma once

// Where a message bus listens, from its D-Bus address text.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::dbus {

// A Unix socket a client can connect to: a path in the file system or an abstract name.
struct Endpoint {
  std::string path;
  bool abstract = false;

  bool operator==(const Endpoint&) const = default;
};

// The endpoints of an address list such as "unix:path=/run/dbus/system_bus_socket": entries
// separated by ";", each a transport and "key=value" pairs separated by ",", values
// percent-escaped. Only "unix" entries with "path" or "abstract" can be connected to here;
// other transports, and listen-only forms ("dir", "tmpdir", "runtime"), are passed over. Fails
// on malformed text and when nothing is left.
Result<std::vector<Endpoint>> parseAddress(std::string_view address);

}  // namespace base::dbus
