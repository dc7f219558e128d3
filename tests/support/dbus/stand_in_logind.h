#pragma once

// logind as far as keep-awake uses it, on a bus of the test's own: Inhibit hands out the write
// end of a pipe and keeps the read end, which hangs up once the lock's holder has closed its end;
// PrepareForSleep is sent on request.

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class StandInLogind {
 public:
  struct Lock {
    std::string what, who, why, mode;
    bool released = false;
  };

  // Owns the name org.freedesktop.login1 on the bus at `address` until it goes.
  explicit StandInLogind(const std::string& address);
  ~StandInLogind();
  StandInLogind(const StandInLogind&) = delete;
  StandInLogind& operator=(const StandInLogind&) = delete;

  bool serving();
  // Every lock handed out, in order, and whether its holder let it go.
  std::vector<Lock> locks();
  void prepareForSleep(bool start);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
