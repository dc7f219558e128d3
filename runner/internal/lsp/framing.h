#pragma once

// Content-Length framing of language-server messages on a server's pipes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace runner::lsp {

// A frame longer than this is a bad frame rather than an allocation.
inline constexpr int64_t kMaxFrameBody = int64_t{64} << 20;
// A header line longer than this is a bad frame.
inline constexpr size_t kMaxHeaderLine = 64u << 10;

// "Content-Length: N\r\n\r\n" and the body.
std::string writeFrame(std::string_view body);

// Reads frames from bytes as they arrive. Once it has failed it stays failed.
class FrameReader {
 public:
  // Hands every complete body to `onFrame`; the error of a bad frame ends the stream.
  base::Status feed(std::string_view data, const std::function<void(std::string)>& onFrame);

 private:
  base::Status headerLine(std::string_view line, bool& end);

  std::string line_;
  std::optional<int64_t> length_;
  bool inBody_ = false;
  std::string body_;
  std::optional<base::Error> failed_;
};

}  // namespace runner::lsp
