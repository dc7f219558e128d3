#pragma once

// An owned file descriptor, closed when its owner goes away.

#include <string>
#include <utility>

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held and takes `fd` instead.
  void reset(int fd = -1);
  // Closes now and returns what close(2) said (0 when none was held), errno as it left it:
  // delayed write errors show only there.
  int close();

  // "/proc/self/fd/N": a path naming this very file for calls that only take paths.
  std::string procPath() const;

 private:
  int fd_ = -1;
};

}  // namespace base
