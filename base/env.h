#pragma once

// Reading the process environment.

#include <string>
#include <string_view>

namespace base {

// The value of the environment variable `name`, or `fallback` when it is unset or empty.
std::string envOr(std::string_view name, std::string_view fallback);

}  // namespace base
