#pragma once

// One HTTP request of a page to the runner, carried whole: the path rule every bridge command
// applies, the method rule, and `runner_fetch`.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/json.h"
#include "desktop/src/shell/runtime.h"

namespace desktop::runner_bridge {

// The largest answer body the bridge carries.
inline constexpr size_t kMaxAnswerBytes = 64u << 20;
inline constexpr std::chrono::seconds kRequestLimit{300};

struct BridgeRequest {
  std::string method;
  std::string path;
  std::optional<std::string> contentType;
  std::optional<std::string> body;  // base64
};

struct BridgeResponse {
  uint16_t status = 0;
  std::string contentType;
  std::string body;  // base64
};

// Text of an error the page receives unchanged.
template <typename T>
using Answer = std::expected<T, std::string>;

bool check_bridge_path(std::string_view path);
// "Path not allowed by the Vemora bridge: " and the path.
std::string path_refused(std::string_view path);

// GET, POST, PUT, PATCH or DELETE in any letter case, as the upper-case word.
Answer<std::string> bridge_method(std::string_view method);

// The media type of a "Content-Type" value: up to its first ";", untrimmed; "text/plain" when
// there is none.
std::string bridge_media_type(const std::optional<std::string>& header);

// One blocking exchange: the token as bearer credential, 300 s for all of it, no redirect
// followed, at most 64 MiB of body.
Answer<BridgeResponse> bridge_fetch(std::string_view method, const std::string& address,
                                    const std::string& token,
                                    const std::optional<std::string>& content_type,
                                    std::string body);

shell::Json bridge_response_json(const BridgeResponse& r);
// Members in the order status, contentType, body.
std::string write_bridge_response(const BridgeResponse& r);

// Checks the request, then runs the exchange on a blocking thread of `rt`; `done` gets the answer
// there (or here, at once, for a refused request).
void runner_fetch(shell::Runtime& rt, const runner_link::RunnerState& state,
                  const BridgeRequest& request, std::function<void(Answer<shell::Json>)> done);

}  // namespace desktop::runner_bridge
