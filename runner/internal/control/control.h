#pragma once

// The product's hosted control service as the runner's packages that call it know it: the node
// relay, the coding agent's model facade and the local server's clients of the service.

#include <string>
#include <string_view>

namespace runner::control {

// Where the runner goes when neither a setting nor the node file names a control service.
inline constexpr std::string_view kDefaultControlURL = "https://vemora.app";

// The service's base address from a configured value: trimmed, without trailing "/", else
// kDefaultControlURL.
std::string BaseURL(std::string_view configured);

}  // namespace runner::control
