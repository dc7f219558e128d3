#pragma once

// MOX asks the hosted assistant once: a question, maybe with a picture of the screen, as one
// chat request; the answer is the text of the reply's events or one sentence saying what went
// wrong.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop::mox_pet {

inline constexpr size_t MAX_SHOT_CHARS = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kBrainAskLimit{90};
inline constexpr std::string_view kScreenQuestion = "What is on this screen?";

struct ShotPicture {
  std::string mime;  // as the page named it
  std::string data;  // base64, passed on unchanged
};

using KeyHeaders = std::vector<std::pair<std::string, std::string>>;

// None when the picture may go, else the sentence that refuses it.
std::optional<std::string> check_shot(const ShotPicture& shot);
// The request body: one user message, members in name order, no white space.
std::string brain_request_body(std::string_view question, const std::optional<ShotPicture>& shot);
// The answer text of a reply body, or the failure it carries.
std::expected<std::string, std::string> read_brain_events(std::string_view body);
// One POST to {web}/api/assistant/chat?stream=0, blocking, limited to `limit` as a whole.
std::expected<std::string, std::string> brain_ask(std::string_view web, std::string_view token,
                                                  const KeyHeaders& keys, std::string_view question,
                                                  const std::optional<ShotPicture>& shot,
                                                  std::chrono::milliseconds limit = kBrainAskLimit);

}  // namespace desktop::mox_pet
