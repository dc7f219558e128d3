#pragma once

// Reading the first JSON value of a text, for readers that tell trailing content apart from a
// malformed value (base/json.h's parse refuses both alike).

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace base::json {

// The first value of `text`, white space before it skipped, read as parse() reads one; `end` is
// the offset just past it. What follows is not looked at.
Result<Value> parseFirst(std::string_view text, size_t& end);

}  // namespace base::json
