#pragma once

// What the terminal benchmarks share: the program they run in the terminal (`--produce N`) and
// how many bytes a reader of the terminal gets from it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

// Lines of printable text, as a build log or an agent's transcript would be.
inline std::string produceBlock() {
  std::string block;
  while (block.size() < (64 << 10)) {
    block += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ .,;\n";
  }
  return block;
}

// What a reader of the terminal gets for `produce(n)`: the terminal turns each "\n" into "\r\n".
inline uint64_t producedOnTheTerminal(uint64_t n) {
  std::string block = produceBlock();
  auto lines = static_cast<uint64_t>(std::count(block.begin(), block.end(), '\n'));
  uint64_t whole = n / block.size();
  uint64_t rest = n % block.size();
  return n + whole * lines +
         static_cast<uint64_t>(
             std::count(block.begin(), block.begin() + static_cast<long>(rest), '\n'));
}

// Writes n bytes of text to standard output as fast as it is taken; 1 when a write fails.
inline int produce(uint64_t n) {
  std::string block = produceBlock();
  uint64_t left = n;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    ssize_t w = ::write(1, block.data(), want);
    if (w <= 0) return 1;
    left -= static_cast<uint64_t>(w);
  }
  return 0;
}

inline std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

inline double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace bench
