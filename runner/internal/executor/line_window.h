#pragma once

// The newest lines of a long output, in bounded memory.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace runner::executor {

// How much of a tool's last output lines a run keeps by default.
inline constexpr size_t kLineWindowBytes = 1u << 20;

// Keeps the last lines that fit in `bytes` (each counted with its line feed), always at least the
// newest one whole, and counts the ones it let go.
class LineWindow {
 public:
  explicit LineWindow(size_t bytes = kLineWindowBytes) : bytes_(bytes) {}

  void push(std::string_view line);

  const std::deque<std::string>& lines() const { return lines_; }
  size_t dropped() const { return dropped_; }
  // The kept lines joined by line feeds, after "[N earlier lines left out]" and a line feed when
  // any were let go.
  std::string text() const;

 private:
  size_t bytes_;
  std::deque<std::string> lines_;
  size_t held_ = 0;  // bytes in lines_, line feeds included
  size_t dropped_ = 0;
};

}  // namespace runner::executor
