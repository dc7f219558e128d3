#pragma once

// The language of a source file by its extension. The ids name node languages, language probes
// and servers, and door tables; JavaScript shares "ts" with TypeScript because one language
// server serves both.

#include <string>
#include <string_view>
#include <vector>

namespace runner::langs {

// The language of an extension given with or without its leading "."; letter case does not
// matter. Unknown or empty: "".
std::string ForExt(std::string_view ext);

// ForExt of the extension of the path's last element ("/" or "\\" separated); "" when that
// element has no ".".
std::string ForPath(std::string_view path);

// Every language id once, in byte order.
std::vector<std::string> All();

}  // namespace runner::langs
