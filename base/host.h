#pragma once

// Facts about the machine the program runs on.

#include <string>
#include <string_view>

namespace base {

// The machine's host name; empty when it cannot be read.
std::string hostName();

// True for "localhost" in any letter case, an address of 127.0.0.0/8, "::1" or "::ffff:127.x.x.x",
// each with or without brackets and a port: the names a Host header of this machine's loopback
// services may carry.
bool loopbackName(std::string_view hostport);

}  // namespace base
