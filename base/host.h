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

// The CPUs this process may run on (its affinity mask, as taskset or a container's cpuset leave
// it), at least 1: what a crew of threads is sized from, as threads beyond it only take turns.
unsigned usableCores();

}  // namespace base
