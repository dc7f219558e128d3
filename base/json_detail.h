#pragma once

// Pieces shared by the JSON and YAML code; not an interface for other packages.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace base::json::detail {

using base::appendUtf8;
using base::decodeUtf8;

// The shortest text that reads back to `d`: fixed notation for 1e-6 <= |d| < 1e21, exponent
// form outside ("1e+21", "1e-7"). Callers deal with NaN and infinities first.
void appendFloat(std::string& out, double d);

// Reads a decimal floating-point literal (digits, optional fraction and exponent, optional
// leading '-'). Values too small for a double read as zero; too large ones set `overflow`.
// Returns false when `s` is not such a literal.
bool parseFloat(std::string_view s, double& out, bool& overflow);

}  // namespace base::json::detail
