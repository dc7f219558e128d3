#pragma once

// The Server-Sent-Events frames of a whole chunked answer, as a follower over a socket got them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::httpapi {

struct SseFrame {
  std::string event;
  std::string data;
};

// The events of a whole chunked answer; empty while it is not complete.
inline std::vector<SseFrame> sseFrames(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  at += 4;
  std::string body;
  for (;;) {
    size_t nl = answer.find("\r\n", at);
    if (nl == std::string::npos) return {};
    size_t n = std::stoul(answer.substr(at, nl - at), nullptr, 16);
    if (n == 0) break;
    body += answer.substr(nl + 2, n);
    at = nl + 2 + n + 2;
  }
  std::vector<SseFrame> out;
  for (size_t pos = 0; pos < body.size();) {
    size_t end = body.find("\n\n", pos);
    std::string frame = body.substr(pos, end - pos);
    pos = end + 2;
    size_t data = frame.find("\ndata: ");
    EXPECT_TRUE(frame.starts_with("event: ") && data != std::string::npos) << frame;
    if (data == std::string::npos) break;
    out.push_back({frame.substr(7, data - 7), frame.substr(data + 7)});
  }
  return out;
}

inline bool answerEnded(const std::string& b) { return b.ends_with("\r\n0\r\n\r\n"); }

}  // namespace runner::httpapi
