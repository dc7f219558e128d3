#pragma once

// A message bus of the test's own: `dbus-daemon` on a socket in a temporary folder, with no
// service activation, so only names the test itself takes are there.

#include <memory>
#include <string>

namespace testsupport {

class PrivateBus {
 public:
  // A running bus, or nullptr with `why` naming what is missing or would not start.
  static std::unique_ptr<PrivateBus> start(std::string* why);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // The temporary folder the bus lives in, removed with it.
  const std::string& dir() const { return dir_; }

 private:
  struct Proc;
  PrivateBus();
  std::string run();

  std::string dir_;
  std::string address_;
  std::unique_ptr<Proc> proc_;
};

}  // namespace testsupport
