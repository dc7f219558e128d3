#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace desktop::shell {

// Member order shows in what pages receive, so the shell keeps it.
using Json = base::json::Value;

// Compact JSON text that is safe to embed in a script: invalid UTF-8 becomes U+FFFD and "<", ">",
// "&", U+2028 and U+2029 are written as \u escapes.
std::string jsonText(const Json& value);

inline const base::ErrorKind kDuplicateMember{"duplicate member"};

// Parses one JSON document; trailing data and an object naming a member twice (kDuplicateMember)
// are refused.
base::Result<Json> parseJson(std::string_view text);

}  // namespace desktop::shell
