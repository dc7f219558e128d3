#pragma once

// Facts about the machine the program runs on.

#include <string>

namespace base {

// The machine's host name; empty when it cannot be read.
std::string hostName();

}  // namespace base
