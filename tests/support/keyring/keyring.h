#pragma once

// A desktop keyring of the test's own: a private `dbus-daemon --session` (no service
// activation) with `gnome-keyring-daemon` unlocked on it, both in a temporary home. GLib keeps
// one session bus per process, so the keyring is started once per test binary, names itself in
// DBUS_SESSION_BUS_ADDRESS for the rest of the process, and is stopped when the process ends.

#include <memory>
#include <string>

namespace testsupport {

class Keyring {
 public:
  // The process's keyring, started on first use; nullptr when dbus-daemon or
  // gnome-keyring-daemon is missing or would not start (`why` then says which).
  static Keyring* shared(std::string* why = nullptr);

  // The bus address, also in DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

 private:
  struct Procs;
  Keyring() = default;
  std::string start();

  std::string dir_;
  std::string address_;
  std::unique_ptr<Procs> procs_;
};

}  // namespace testsupport
