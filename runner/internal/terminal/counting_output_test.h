#pragma once

// The output of `seq 1 N` through a pseudo terminal ("1\r\n2\r\n..."), checked as it streams in.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace runner::terminal {

class CountingOutput {
 public:
  explicit CountingOutput(uint64_t last) : last_(last) {}

  // The size of the whole output.
  static uint64_t sizeUpTo(uint64_t last) {
    uint64_t total = 0;
    for (uint64_t from = 1, digits = 1; from <= last; from *= 10, ++digits) {
      uint64_t to = std::min(last, from * 10 - 1);
      total += (to - from + 1) * (digits + 2);
    }
    return total;
  }

  // False from the first byte that is out of order on.
  bool feed(std::string_view data) {
    for (char c : data) {
      if (!ok_) return false;
      ++bytes_;
      if (base::isDigit(c) && !cr_) {
        cur_ = cur_ * 10 + static_cast<uint64_t>(c - '0');
        ++digits_;
      } else if (c == '\r' && digits_ > 0 && !cr_) {
        cr_ = true;
      } else if (c == '\n' && cr_ && cur_ == next_) {
        ++next_;
        cur_ = 0;
        digits_ = 0;
        cr_ = false;
      } else {
        ok_ = false;
        where_ = "byte " + std::to_string(bytes_) + " after line " + std::to_string(next_ - 1);
      }
    }
    return ok_;
  }
  bool complete() const { return ok_ && next_ == last_ + 1 && digits_ == 0; }
  uint64_t bytes() const { return bytes_; }
  const std::string& where() const { return where_; }

 private:
  uint64_t last_;
  uint64_t next_ = 1;
  uint64_t cur_ = 0;
  int digits_ = 0;
  bool cr_ = false;
  bool ok_ = true;
  uint64_t bytes_ = 0;
  std::string where_;
};

}  // namespace runner::terminal
