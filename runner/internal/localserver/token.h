#pragma once

// The runner token, the origin list and the pid file of the local server.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runner::localserver {

// 32 bytes of the system's cryptographic random source as 64 lower-case hexadecimal digits.
base::Result<std::string> randomLocalToken();

// The given token unchanged when it holds a character that is not white space; otherwise one
// minted by `mint`, called once.
base::Result<std::string> terminalAuth(const std::string& given,
                                       const std::function<base::Result<std::string>()>& mint);

// Splits at every ",", trims each item, drops empty ones; order and duplicates stay.
std::vector<std::string> splitCSV(std::string_view text);

// Writes the pid file (the pid in decimal and a line feed, mode 0644, through a unique
// "<path>.tmp.XXXXXX" temporary and a rename; missing folders made with mode 0755) and returns the
// clean-up that removes it while it still names this process. A clean-up comes back in every case;
// after an error, or for an empty path, it does nothing.
using Cleanup = std::function<void()>;
std::pair<Cleanup, base::Status> writePidFile(const std::string& path);

// The number a pid file declares: its whole content, white space trimmed, as a decimal integer;
// 0 when unreadable or not an integer.
long long declaredPid(const std::string& path);

}  // namespace runner::localserver
